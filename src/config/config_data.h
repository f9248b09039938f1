// The data side of the configuration: areas and the AKA choice, wired into
// the configuration reader.
#pragma once

namespace qordep {

// Once at start-up, before the configuration is read: installs the area
// definer and the AKA chooser.
void register_config_data();

}  // namespace qordep
