#include "config/config_data.h"

#include "config/aka.h"
#include "config/areas.h"
#include "config/config.h"
#include "config/macros.h"
#include "message/message.h"

namespace qordep {

namespace {

// Our address towards `dest`, from the SYSTEM block of the selected area.
Addr choose_aka(const Addr& dest) {
    const std::string* system = find_area_system(cur_area().area_tag);
    Addr out;
    match_aka(system ? *system : std::string(), dest, out);
    return out;
}

}  // namespace

void register_config_data() {
    set_area_definer(define_area);
    set_aka_chooser(choose_aka);
}

}  // namespace qordep
