// The frame shared by the script functions: argument rules, the no-message
// rule, fatal errors and results. Free of the interpreter's headers, so that
// script functions are plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"

namespace qordep::script {

enum class ResultKind { Undef, Int, Str, List, Empty };

struct Call;
using Handler = void (*)(Call&);

// One script function: the name scripts call, the name its messages use,
// how many arguments it takes, the argument-count message (printf format with
// the message name and the count given), the result kind and the handler.
struct FuncRow {
    const char* name;
    const char* msg_name;
    int min_args;
    int max_args;  // -1: no upper bound
    const char* count_message;
    ResultKind result;
    Handler handler;
};

const std::vector<FuncRow>& function_table();

struct Call {
    const FuncRow* row = nullptr;
    // The run the script belongs to.
    Session* run = nullptr;
    Session& session() const { return *run; }
    // The string form of each argument, as bytes (undef gives "").
    std::vector<std::string> args;
    // For arguments that are references to arrays: their elements. Empty
    // when no argument is one.
    std::vector<std::optional<std::vector<std::string>>> arg_lists;
    // Reads the script's array of that name (without sigil); nullopt when it
    // does not exist.
    std::function<std::optional<std::vector<std::string>>(const std::string&)> array_lookup;

    ResultKind kind = ResultKind::Undef;
    std::int64_t ival = 0;
    std::string sval;
    std::vector<std::string> list;

    std::size_t count() const { return args.size(); }
    // A copy stripped of blanks and tabs and run through the in-place engine.
    std::string stripped_expanded(std::size_t i) const;
    std::string stripped(std::size_t i) const;

    void set_undef() { kind = ResultKind::Undef; }
    void set_int(std::int64_t v) { kind = ResultKind::Int; ival = v; }
    void set_str(std::string v) { kind = ResultKind::Str; sval = std::move(v); }
    // An empty list comes back as a single undef.
    void set_list(std::vector<std::string> v) {
        if (v.empty()) { kind = ResultKind::Undef; } else { kind = ResultKind::List; list = std::move(v); }
    }
    void set_empty() { kind = ResultKind::Empty; }
};

// Runs a handler with the frame's rules (count check, signals); called by the
// interpreter glue.
void dispatch(Call& call);

// "%s no active message in memory\n" at level 3; false when there is none.
bool need_message(const Call& call);
bool need_message(const Call& call, const char* log_text);

}  // namespace qordep::script
