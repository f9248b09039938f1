// The one extension function behind every script function: it moves the
// arguments out of the interpreter, runs the row's handler through the frame
// and puts the results back.
//
// The interpreter leaves functions by longjmp (die, exit) and the rest of the
// program leaves them by C++ exceptions; neither may cross the other's frames.
// So everything that may longjmp (magic, overloading, tied values) happens
// while no C++ object is alive, or inside a guard that turns the jump into an
// exception; and the jump or exit that ends a call happens only after the C++
// scope is closed.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "script/frame.h"

// The interpreter comes with every call (pTHX): without this, each macro
// of the interpreter looks its context up in thread-local storage again.
#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "script/glue.h"

EXTERN_C void boot_DynaLoader(pTHX_ CV* cv);

namespace qordep::script {

bool fatal_pending = false;
Session* active_session = nullptr;

namespace {

// A longjmp of the interpreter caught by `guarded`; it is resumed once the
// C++ frames are gone.
struct PerlJump {
    int code;
};

// Runs interpreter calls that may die or exit. `body` must hold no C++
// object with a destructor across those calls.
template <class F>
void guarded(pTHX_ F& body) {
    int ret;
    dJMPENV;
    JMPENV_PUSH(ret);
    if (ret == 0) body();
    JMPENV_POP;
    if (ret != 0) throw PerlJump{ret};
}

// A mortal byte-string copy of `sv`, or nullptr for undef. The caller's value
// is left alone: wide characters are downgraded in the copy only, and a copy
// that cannot be downgraded keeps its UTF-8 bytes.
SV* byte_copy(pTHX_ SV* sv) {
    SvGETMAGIC(sv);
    if (!SvOK(sv)) return nullptr;
    SV* copy = sv_newmortal();
    sv_copypv_nomg(copy, sv);
    if (SvUTF8(copy)) sv_utf8_downgrade(copy, TRUE);
    return copy;
}

// The elements of `av` as byte copies in a new mortal array (undef and
// missing elements stay empty slots).
AV* element_copies(pTHX_ AV* av) {
    AV* out = newAV();
    sv_2mortal(reinterpret_cast<SV*>(out));
    const SSize_t top = av_top_index(av);
    if (top >= 0) av_extend(out, top);
    for (SSize_t j = 0; j <= top; ++j) {
        SV** e = av_fetch(av, j, 0);
        if (e == nullptr || *e == nullptr) continue;
        SV* copy = byte_copy(aTHX_ * e);
        if (copy != nullptr) av_store(out, j, SvREFCNT_inc_simple_NN(copy));
    }
    return out;
}

std::string plain_bytes(pTHX_ SV* sv) {
    STRLEN len = 0;
    const char* p = SvPV_nomg(sv, len);
    return std::string(p, len);
}

std::vector<std::string> plain_list(pTHX_ AV* av) {
    std::vector<std::string> out;
    const SSize_t top = av_top_index(av);
    out.reserve(std::size_t(top + 1));
    for (SSize_t j = 0; j <= top; ++j) {
        SV** e = av_fetch(av, j, 0);
        out.push_back((e != nullptr && *e != nullptr) ? plain_bytes(aTHX_ * e) : std::string());
    }
    return out;
}

enum class Outcome { Done, Fatal, Jump };

// Byte copies of a call's arguments, made before any C++ object exists:
// `strs` holds each argument's string value, `lists` a reference to the
// element copies of each argument that is an array reference (nullptr when
// no argument is one).
struct ArgumentCopies {
    AV* strs;
    AV* lists;
};

// Copying may run script code (tied values, overloading), which may die or
// move the stack: each argument is fetched from the stack anew.
ArgumentCopies copy_arguments(pTHX_ I32 ax, I32 items) {
    // Most calls of a toss (ReadMsg, GetEchoName) take nothing.
    if (items <= 0) return {nullptr, nullptr};
    AV* strs = newAV();
    sv_2mortal(reinterpret_cast<SV*>(strs));
    av_extend(strs, items - 1);
    AV* lists = nullptr;
    for (I32 i = 0; i < items; ++i) {
        SV* arg = ST(i);
        SV* copy = byte_copy(aTHX_ arg);
        if (copy != nullptr) av_store(strs, i, SvREFCNT_inc_simple_NN(copy));
        if (SvROK(arg) && SvTYPE(SvRV(arg)) == SVt_PVAV) {
            AV* elems = element_copies(aTHX_ reinterpret_cast<AV*>(SvRV(arg)));
            if (lists == nullptr) {
                lists = newAV();
                sv_2mortal(reinterpret_cast<SV*>(lists));
                av_extend(lists, items - 1);
            }
            av_store(lists, i, newRV_inc(reinterpret_cast<SV*>(elems)));
        }
    }
    return {strs, lists};
}

// The handler's view of the call: plain strings and lists, and a lookup of
// the script's arrays by name that guards the interpreter calls it makes.
Call make_call(pTHX_ const FuncRow& row, I32 items, const ArgumentCopies& copies) {
    Call call;
    call.row = &row;
    call.run = active_session;
    call.args.reserve(std::size_t(items));
    if (copies.lists != nullptr) call.arg_lists.resize(std::size_t(items));
    for (I32 i = 0; i < items; ++i) {
        SV** s = av_fetch(copies.strs, i, 0);
        call.args.push_back((s != nullptr && *s != nullptr) ? plain_bytes(aTHX_ * s)
                                                            : std::string());
        SV** l = copies.lists != nullptr ? av_fetch(copies.lists, i, 0) : nullptr;
        if (l != nullptr && *l != nullptr && SvROK(*l))
            call.arg_lists[std::size_t(i)] = plain_list(aTHX_ reinterpret_cast<AV*>(SvRV(*l)));
    }
    call.array_lookup =
        [my_perl](const std::string& name) -> std::optional<std::vector<std::string>> {
        AV* copies = nullptr;
        const char* cname = name.c_str();
        auto body = [&]() {
            AV* av = get_av(cname, 0);
            if (av != nullptr) copies = element_copies(aTHX_ av);
        };
        guarded(aTHX_ body);
        if (copies == nullptr) return std::nullopt;
        return plain_list(aTHX_ copies);
    };
    return call;
}

// The handler's results as new mortal values: one value in `single`, a list
// in an array `list` (most calls give one value, which needs no array).
void store_results(pTHX_ const Call& call, SV*& single, AV*& list) {
    switch (call.kind) {
    case ResultKind::Int:
        single = sv_2mortal(newSViv(IV(call.ival)));
        break;
    case ResultKind::Str:
        single = sv_2mortal(newSVpvn(call.sval.data(), call.sval.size()));
        break;
    case ResultKind::List:
        list = newAV();
        sv_2mortal(reinterpret_cast<SV*>(list));
        av_extend(list, SSize_t(call.list.size()));
        for (const std::string& s : call.list) av_push(list, newSVpvn(s.data(), s.size()));
        break;
    case ResultKind::Undef:
    case ResultKind::Empty:
        break;
    }
}

// Runs the row's handler: every C++ object of the call lives and dies in
// here, so that the caller may leave by a jump or exit once it returns.
// How the call ended; `kind`, `single` and `list` what it gave back,
// `jump_code` the interpreter's jump to resume.
Outcome run_handler(pTHX_ const FuncRow& row, I32 items, const ArgumentCopies& copies,
                    SV*& single, AV*& list, ResultKind& kind, int& jump_code) {
    try {
        Call call = make_call(aTHX_ row, items, copies);
        dispatch(call);
        kind = call.kind;
        store_results(aTHX_ call, single, list);
    } catch (const Fatal&) {
        return Outcome::Fatal;
    } catch (const PerlJump& j) {
        jump_code = j.code;
        return Outcome::Jump;
    } catch (const std::bad_alloc&) {
        return Outcome::Fatal;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s internal error: %s\n", row.msg_name, e.what());
        return Outcome::Fatal;
    }
    return Outcome::Done;
}

void xs_dispatch(pTHX_ CV* cv) {
    dXSARGS;
    const auto& table = function_table();
    const I32 index = CvXSUBANY(cv).any_i32;
    if (index < 0 || std::size_t(index) >= table.size()) croak("script function table out of step");
    const FuncRow& row = table[std::size_t(index)];

    // What the script printed so far goes out before anything the host
    // prints on the console.
    PerlIO_flush(PerlIO_stdout());

    // Everything that may run script code (tied values, overloading) runs
    // now, while no C++ object exists.
    const ArgumentCopies copies = copy_arguments(aTHX_ ax, items);

    SV* single = nullptr;
    AV* list = nullptr;
    ResultKind kind = ResultKind::Undef;
    int jump_code = 0;
    const Outcome outcome = run_handler(aTHX_ row, items, copies, single, list, kind, jump_code);
    // Console lines of the host go out before the script prints again.
    std::fflush(stdout);

    if (outcome == Outcome::Jump) JMPENV_JUMP(jump_code);
    if (outcome == Outcome::Fatal) {
        // Leaves every script frame, eval blocks included, and lands in the
        // host's guard, which takes the abort path outside the interpreter.
        std::fflush(stderr);
        fatal_pending = true;
        my_exit(1);
    }

    // Script code run above may have moved the stack.
    SP = PL_stack_base + ax - 1;
    switch (kind) {
    case ResultKind::Empty:
        PUTBACK;
        return;
    case ResultKind::Undef:
        XPUSHs(&PL_sv_undef);
        PUTBACK;
        return;
    default:
        break;
    }
    if (single != nullptr) {
        XPUSHs(single);
        PUTBACK;
        return;
    }
    const SSize_t n = list != nullptr ? av_top_index(list) + 1 : 0;
    EXTEND(SP, n);
    for (SSize_t j = 0; j < n; ++j) PUSHs(sv_2mortal(SvREFCNT_inc_simple_NN(AvARRAY(list)[j])));
    PUTBACK;
}

}  // namespace

void xs_init(pTHX) {
    static const char file[] = __FILE__;
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
    const std::vector<FuncRow>& table = function_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "main::%s", table[i].name);
        CV* cv = newXS(name, xs_dispatch, file);
        CvXSUBANY(cv).any_i32 = I32(i);
    }
}

}  // namespace qordep::script
