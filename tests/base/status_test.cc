// Statuses and results: what a failure carries to the place that reports it,
// and results of move-only values.
#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qordep {
namespace {

TEST(Status, EachKindCarriesWhatItsReporterNeeds) {
    const Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.kind(), Status::Kind::Ok);

    // The number given to failed() comes back from code() unchanged, so the place that reports the
    // failure can still use it.
    const Status failed = Status::failed(28);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.kind(), Status::Kind::Failed);
    EXPECT_EQ(failed.code(), 28);

    const Status fatal = Status::fatal("\aSome error\n");
    EXPECT_FALSE(fatal.ok());
    EXPECT_EQ(fatal.kind(), Status::Kind::Fatal);
    EXPECT_EQ(fatal.text(), "\aSome error\n");

    // An abort is a failure with nothing to print: it is not ok, yet its text is empty.
    const Status abort = Status::abort();
    EXPECT_FALSE(abort.ok());
    EXPECT_EQ(abort.kind(), Status::Kind::Abort);
    EXPECT_EQ(abort.text(), "");
}

// kind() is 0 here and 1 in the derived class, so a call through a Base pointer shows which object
// was stored. The virtual destructor is required because a unique_ptr<Base> deletes a Derived.
struct Base {
    virtual ~Base() = default;
    virtual int kind() const { return 0; }
};
struct Derived : Base {
    int kind() const override { return 1; }
};

// Both returns convert implicitly: a Status becomes a failed Result, and the unique_ptr<Derived>
// becomes a unique_ptr<Base> inside a good one.
Result<std::unique_ptr<Base>> open_one(bool fail) {
    if (fail) return Status::failed(5);
    return std::make_unique<Derived>();
}

TEST(Result, HoldsAMoveOnlyValueOrTheStatusThatSaysWhyNot) {
    Result<std::unique_ptr<Base>> r = open_one(false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.status().ok());
    // value() is called on an rvalue because a unique_ptr cannot be copied out, just moved.
    std::unique_ptr<Base> taken = std::move(r).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->kind(), 1);

    Result<std::unique_ptr<Base>> failed = open_one(true);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().kind(), Status::Kind::Failed);
    EXPECT_EQ(failed.status().code(), 5);
}

TEST(Result, AFatalStatusKeepsItsTextThroughTheCallers) {
    auto inner = []() -> Result<std::string> { return Status::fatal("no such base"); };
    // The two Result types differ, so the inner one cannot be returned as it is; the status alone
    // is passed on.
    auto outer = [&]() -> Result<int> {
        Result<std::string> r = inner();
        if (!r.ok()) return r.status();
        return static_cast<int>(r.value().size());
    };
    const Result<int> r = outer();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().kind(), Status::Kind::Fatal);
    EXPECT_EQ(r.status().text(), "no such base");
}

}  // namespace
}  // namespace qordep
