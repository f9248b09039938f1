#include "config/areas.h"

#include <cstdio>

#include "config/address_blocks.h"
#include "base/process.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qordep {

namespace {

BaseCreator g_squish_creator = nullptr;
BaseCreator g_jam_creator = nullptr;

AreaTable& table() { return config().areas; }

const char* P(const std::string& s) { return s.c_str(); }

// "." and "./" stand for the home directory itself; a leading "./" is dropped.
std::string take_path_word(std::string& arg) {
    std::string word;
    get_word(arg, word);
    if (word == "." || word == "./") return "";
    if (word.rfind("./", 0) == 0) word.erase(0, 2);
    return word;
}

// Under the home directory first, then as written. A full path never gets
// the home directory in front of it.
std::string directory_rule(const std::string& word, const std::string& position,
                           const char* try_log) {
    std::string candidate;
    if (!is_full_path(word)) {
        candidate = app().home + word;
        if (try_log) write_log(4, try_log, P(candidate));
        if (check_dir(candidate)) return candidate;
    }
    candidate = word;
    if (try_log) write_log(4, try_log, P(candidate));
    if (check_dir(candidate)) return candidate;
    std::string text = strprintf("%s path not found: `%s'\n", P(position), P(candidate));
    write_log_text(0, text);
    fatal("\a" + text + "\n");
}

std::string take_tag(std::string& arg, const std::string& position) {
    std::string tag;
    get_word(arg, tag);
    str_toupper(tag);
    if (tag.size() > kTagMax) tag.resize(kTagMax);
    if (tag.empty())
        config_error(strprintf("%s incorrect area tag : `%s'", P(position), P(tag)));
    return tag;
}

void request_base(int kind, const std::string& base) {
    BaseCreator creator = kind == 1 ? g_squish_creator : g_jam_creator;
    if (creator) {
        creator(base);
        return;
    }
    write_log(4, "def_area: base `%s' missing, creation requested\n", P(base));
    table().pending.push_back({kind, base});
}

std::string base_rule(const std::string& word) {
    return is_abs_path(word) ? word : app().home + word;
}

// SYSTEM block and echomail words of *.MSG, Squish and JAM areas.
void msg_options(std::string& arg, const std::string& position, MsgArea& area) {
    std::string word;
    if (!get_word(arg, word)) return;
    word = cut(word, kTagMax);
    if (system_blocks().find(word)) {
        area.system = word;
        std::string second;
        if (get_word(arg, second)) {
            std::string head = cut(second, 8);
            if (!iequals(head, "echomail"))
                config_error(strprintf("%s unknown argument : `%s'", P(position), P(head)));
            area.echomail = 1;
        }
        return;
    }
    if (arg.empty() && iequals(word, "echomail")) {
        area.echomail = 1;
        return;
    }
    config_error(strprintf("%s data system block undefined : `%s'", P(position), P(word)));
}

void store_msg_area(AreaList<MsgArea>& list, MsgArea&& area) {
    AreaTable& t = table();
    if (!t.fido.find(area.tag) && !t.squish.find(area.tag) && !t.jam.find(area.tag))
        t.msg_tags.push_back(area.tag);
    list.store(std::move(area));
}

void option_error(const std::string& position, const std::string& word) {
    config_error(strprintf("%s data not found or syntax error: `%s'", P(position), P(word)));
}

// The system block and password that outbound and packet areas take among
// their options, each once; false for any other word.
bool system_or_password(const std::string& word, std::string& system, std::string& password) {
    if (system.empty() && system_blocks().find(word)) {
        system = word;
        return true;
    }
    if (password.empty() && is_password_tag(word)) {
        password = word;
        return true;
    }
    return false;
}

}  // namespace

AreaList<MsgArea>& fido_areas() { return table().fido; }
AreaList<MsgArea>& squish_areas() { return table().squish; }
AreaList<MsgArea>& jam_areas() { return table().jam; }
AreaList<BinkArea>& bink_areas() { return table().bink; }
AreaList<PktArea>& pkt_areas() { return table().pkt; }
AreaList<TextArea>& text_areas() { return table().text; }
std::deque<EchoArea>& echo_areas() { return table().echo; }
const std::vector<std::string>& msg_area_tags() { return table().msg_tags; }

namespace {
// Requests recorded before the creator was installed are served at once.
void serve_pending(int kind, BaseCreator creator) {
    if (!creator) return;
    std::vector<BaseRequest> keep;
    for (BaseRequest& r : table().pending) {
        if (r.kind == kind) creator(r.base_path);
        else keep.push_back(std::move(r));
    }
    table().pending = std::move(keep);
}
}  // namespace

void set_squish_base_creator(BaseCreator creator) {
    g_squish_creator = creator;
    serve_pending(1, creator);
}
void set_jam_base_creator(BaseCreator creator) {
    g_jam_creator = creator;
    serve_pending(5, creator);
}
std::vector<BaseRequest>& pending_base_creations() { return table().pending; }

bool is_abs_path(const std::string& path) { return is_full_path(path); }

void define_msg_area(std::string& arg, const std::string& position) {
    MsgArea area;
    area.path = directory_rule(take_path_word(arg), position, nullptr);
    area.tag = take_tag(arg, position);
    msg_options(arg, position, area);
    store_msg_area(table().fido, std::move(area));
}

void define_squish_area(std::string& arg, const std::string& position) {
    MsgArea area;
    area.path = base_rule(take_path_word(arg));
    // The base is made or tested before the tag is read.
    bool sqd = any_case_exists(area.path + ".sqd"), sqi = any_case_exists(area.path + ".sqi");
    if (!sqd && !sqi) {
        request_base(1, area.path);
    } else if (!sqd || !sqi) {
        std::string missing = area.path + (sqd ? ".sqi" : ".sqd");
        config_error(strprintf("squish area file not found:`%s'\n", P(missing)));
    }
    area.tag = take_tag(arg, position);
    msg_options(arg, position, area);
    store_msg_area(table().squish, std::move(area));
}

void define_jam_area(std::string& arg, const std::string& position) {
    MsgArea area;
    area.path = base_rule(take_path_word(arg));
    static const char* const exts[] = {".jhr", ".jdt", ".jdx"};
    bool have[3];
    for (int i = 0; i < 3; ++i) have[i] = any_case_exists(area.path + exts[i]);
    if (!have[0] && !have[1] && !have[2]) {
        request_base(5, area.path);
    } else {
        for (int i = 0; i < 3; ++i)
            if (!have[i])
                config_error(strprintf("JAM area file not found:`%s'\n",
                                       P(area.path + exts[i])));
    }
    area.tag = take_tag(arg, position);
    msg_options(arg, position, area);
    store_msg_area(table().jam, std::move(area));
}

void define_outbound_area(std::string& arg, const std::string& position) {
    BinkArea area;
    area.path = directory_rule(take_path_word(arg), position, "def_bink_area: try areapath: `%s'\n");
    area.tag = take_tag(arg, position);
    bool nomainzone = false, multidomain = false;
    std::string word;
    while (get_word(arg, word)) {
        word = cut(word, kTagMax);
        if (system_or_password(word, area.system, area.password)) continue;
        if (!nomainzone && iequals(word, "NoMainZone")) {
            nomainzone = true;
            area.no_main_zone = 1;
        } else if (!multidomain && iequals(word, "MultiDomain")) {
            multidomain = true;
            area.multi_domain = 1;
        } else if (iequals(word, "BrakeOutbound")) {
            area.style = 1;
        } else if (iequals(word, "Amiga4D")) {
            area.style = 2;
        } else {
            option_error(position, word);
        }
    }
    table().bink.store(std::move(area));
}

void define_packet_area(std::string& arg, const std::string& position) {
    PktArea area;
    area.path = directory_rule(take_path_word(arg), position, "def_pkt_area: try areapath: `%s'\n");
    area.tag = take_tag(arg, position);
    bool echomail = false;
    std::string word;
    while (get_word(arg, word)) {
        word = cut(word, kTagMax);
        if (system_or_password(word, area.system, area.password)) continue;
        if (!echomail && iequals(word, "echomail")) {
            echomail = true;
            area.echomail = 1;
        } else if (area.pkt_length.empty() && pktlength_blocks().find(word)) {
            area.pkt_length = word;
        } else if (area.box == 0 && iequals(word, "b-box")) {
            area.box = 1;
        } else if (area.box == 0 && iequals(word, "t-box")) {
            area.box = 2;
        } else {
            option_error(position, word);
        }
    }
    table().pkt.store(std::move(area));
}

void define_text_area(std::string& arg, const std::string& position) {
    std::string word = take_path_word(arg);
    std::size_t slash = word.rfind('/');
    std::string dir = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? word : word.substr(slash + 1);
    if (name.empty())
        config_error(strprintf("%s incorrect filename `%s'\n", P(position), P(name)));
    TextArea area;
    area.file = directory_rule(dir, position, nullptr) + name;
    area.tag = take_tag(arg, position);
    table().text.store(std::move(area));
}

bool def_echo(std::string& arg, bool bad, const std::string& position) {
    Settings& s = settings();
    if (s.bad_area_defined) {
        std::fputs("bad area already defined\n", stderr);
        return false;
    }
    if (bad) {
        write_log(4, "define badarea\n");
        s.bad_area_defined = true;
    }
    EchoArea echo;
    echo.bad = bad ? 1 : 0;
    std::string word;
    if (!get_word(arg, word) || word.empty()) return false;
    const std::string atag = word;
    echo.tag = cut(atag, kTagMax);
    write_log(4, "def_echo: got atag: `%s'\n", P(atag));
    int kind = 0;
    std::string path;
    if (!get_word(arg, word)) return false;
    if (word.rfind("-0", 0) == 0) {
        kind = ECHO_PASS;
        write_log(4, "type is pass\n");
    } else if (!word.empty() && word[0] == '-') {
        return false;
    } else {
        path = word;
        write_log(4, "def_echo: got apath: `%s'\n", P(path));
    }
    while (get_word(arg, word)) {
        if (!word.empty() && word[0] == '-') {
            if (kind != 0) continue;
            char c = word.size() > 1 ? word[1] : '\0';
            switch (c) {
            case '$': kind = ECHO_SQUISH; write_log(4, "type is squish\n"); break;
            case 'j': case 'J': kind = ECHO_JAM; write_log(4, "type is jam\n"); break;
            case 'f': case 'F': kind = ECHO_MSG; write_log(4, "type is msg\n"); break;
            case '0': kind = ECHO_PASS; write_log(4, "type is pass\n"); break;
            case '\0':
                // A lone "-" has no flag character; never put a NUL into the log.
                write_log(4, "unknown flag -, ignored\n");
                break;
            default: write_log(4, "unknown flag -%c, ignored\n", c); break;
            }
            continue;
        }
        Addr link;
        if (!str_to_addr(word, link)) {
            std::fprintf(stderr, "incorrect addr: `%s'\n", P(word));
            return false;
        }
        write_log(4, "got link: `%s'\n", P(word));
        echo.links.push_back(link);
    }
    if (echo.links.empty()) return false;
    if (kind == 0) {
        kind = ECHO_MSG;
        write_log(4, "type is msg\n");
    }
    echo.kind = kind;
    if (kind != ECHO_PASS) {
        std::string def = path + " " + atag + " echomail";
        if (kind == ECHO_SQUISH) define_squish_area(def, position);
        else if (kind == ECHO_JAM) define_jam_area(def, position);
        else define_msg_area(def, position);
    }
    table().echo.push_front(std::move(echo));
    return true;
}

bool define_area(int keyword, std::string& arg, const std::string& position) {
    switch (keyword) {
    case KW_FIDOAREA: define_msg_area(arg, position); return true;
    case KW_SQUISHAREA: define_squish_area(arg, position); return true;
    case KW_JAMAREA: define_jam_area(arg, position); return true;
    case KW_BINKAREA: define_outbound_area(arg, position); return true;
    case KW_PKTAREA: define_packet_area(arg, position); return true;
    case KW_TEXTAREA: define_text_area(arg, position); return true;
    case KW_ECHOAREA: return def_echo(arg, false, position);
    case KW_BADAREA: return def_echo(arg, true, position);
    default: return false;
    }
}

int get_area_type(const std::string& tag) {
    if (table().fido.find(tag)) return 0;
    if (table().bink.find(tag)) return 2;
    if (table().pkt.find(tag)) return 3;
    if (table().squish.find(tag)) return 1;
    if (table().jam.find(tag)) return 5;
    if (table().text.find(tag)) return 4;
    return -1;
}

const std::string* find_area_system(const std::string& tag) {
    if (auto* a = table().fido.find(tag)) return &a->system;
    if (auto* a = table().bink.find(tag)) return &a->system;
    if (auto* a = table().pkt.find(tag)) return &a->system;
    if (auto* a = table().squish.find(tag)) return &a->system;
    if (auto* a = table().jam.find(tag)) return &a->system;
    return nullptr;
}

bool get_area_system(const std::string& tag, std::string& out) {
    const std::string* sys = find_area_system(tag);
    if (!sys) return false;
    out = *sys;
    return true;
}

bool get_area_path(const std::string& tag, std::string& out) {
    if (auto* a = table().fido.find(tag)) { out = a->path; return true; }
    if (auto* a = table().bink.find(tag)) { out = a->path; return true; }
    if (auto* a = table().pkt.find(tag)) { out = a->path; return true; }
    if (auto* a = table().squish.find(tag)) { out = a->path; return true; }
    if (auto* a = table().jam.find(tag)) { out = a->path; return true; }
    if (auto* a = table().text.find(tag)) { out = a->file; return true; }
    return false;
}

bool area_is_echo(int kind, const std::string& tag) {
    switch (kind) {
    case 0: { auto* a = table().fido.find(tag); return a && a->echomail == 1; }
    case 1: { auto* a = table().squish.find(tag); return a && a->echomail == 1; }
    case 3: { auto* a = table().pkt.find(tag); return a && a->echomail == 1; }
    case 5: { auto* a = table().jam.find(tag); return a && a->echomail == 1; }
    default: return false;
    }
}

bool is_password_tag(const std::string& name) {
    if (!passwordaddress_blocks().find(name)) return false;
    write_log(4, "PasswordAddress tag found: `%s'\n", P(name));
    return true;
}

}  // namespace qordep
