// The front window walk over a window list, and the snapshot from the application registry,
// through every failure the window server and the registry can hand us.
#include "window_focus/window_list_walk.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <variant>
#include <vector>

#include "case_names.hpp"

namespace strimlet {
namespace {

// A value as the window server may hold it under a key.
struct Missing {};
struct Number {
    std::int64_t value;
};
struct Fraction {
    double value;
};
struct Text {
    std::string value;
};
struct OtherType {};
using Value = std::variant<Missing, Number, Fraction, Text, OtherType>;

struct Entry {
    Value layer = Missing{};
    Value owner = Missing{};
    Value name = Missing{};
};

Entry normal(std::int64_t layer, std::int64_t owner, Value name = Missing{}) {
    return Entry{Number{layer}, Number{owner}, std::move(name)};
}

class TableWindowList final : public WindowList {
  public:
    explicit TableWindowList(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    std::size_t count() const override { return entries_.size(); }

    Int32Read read_int32(std::size_t index, WindowListKey key) const override {
        const Value& v = at(index, key);
        if (std::holds_alternative<Missing>(v)) return {Int32Read::Status::missing, 0};
        if (std::holds_alternative<Fraction>(v)) return {Int32Read::Status::inexact, 0};
        if (!std::holds_alternative<Number>(v)) return {Int32Read::Status::not_a_number, 0};
        const std::int64_t n = std::get<Number>(v).value;
        if (n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max()) {
            return {Int32Read::Status::inexact, 0};
        }
        return {Int32Read::Status::value, static_cast<std::int32_t>(n)};
    }

    std::optional<std::string> read_text(std::size_t index, WindowListKey key) const override {
        ++text_reads;
        const Value& v = at(index, key);
        if (!std::holds_alternative<Text>(v)) return std::nullopt;
        return std::get<Text>(v).value;
    }

    mutable int text_reads = 0;

  private:
    const Value& at(std::size_t index, WindowListKey key) const {
        const Entry& e = entries_.at(index);
        switch (key) {
            case WindowListKey::layer:
                return e.layer;
            case WindowListKey::owner_pid:
                return e.owner;
            case WindowListKey::name:
                return e.name;
        }
        return e.name;
    }

    std::vector<Entry> entries_;
};

class MapRegistry final : public ApplicationRegistry {
  public:
    std::map<std::int32_t, RunningApplication> apps;
    std::vector<std::int32_t> asked;
    std::optional<RunningApplication> application_for(std::int32_t pid) override {
        asked.push_back(pid);
        const auto it = apps.find(pid);
        if (it == apps.end()) return std::nullopt;
        return it->second;
    }
};

struct WalkCase {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::int32_t> front_pid;  // absent: no front window
};

class FrontWindowWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FrontWindowWalk, PicksTheFirstNormalWindowOrNothing) {
    const WalkCase& c = GetParam();
    TableWindowList list(c.entries);
    const std::optional<FrontWindowEntry> front = find_front_window(list);
    ASSERT_EQ(front.has_value(), c.front_pid.has_value()) << c.what;
    if (front) {
        EXPECT_EQ(front->pid, *c.front_pid) << c.what;
    }
    // The title is looked up for the chosen entry only.
    EXPECT_EQ(list.text_reads, front ? 1 : 0) << c.what;
}

constexpr std::int64_t kTooBig = std::int64_t{1} << 31;

INSTANTIATE_TEST_SUITE_P(
    Lists, FrontWindowWalk,
    ::testing::Values(
        WalkCase{"empty list", {}, std::nullopt},
        WalkCase{"menu bar and dock layers, then a normal window",
                 {normal(25, 88), normal(20, 90), normal(0, 501)},
                 501},
        WalkCase{
            "the only normal window belongs to pid 0", {normal(0, 0), normal(3, 40)}, std::nullopt},
        WalkCase{"pid 0 and a negative pid are passed over",
                 {normal(0, 0), normal(0, -7), normal(0, 77)},
                 77},
        WalkCase{"first entry without a layer hides a normal second",
                 {Entry{Missing{}, Number{12}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{
            "layer that is text", {Entry{Text{"0"}, Number{12}}, normal(0, 501)}, std::nullopt},
        WalkCase{"layer of another type",
                 {Entry{OtherType{}, Number{12}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{"layer beyond 32 bits",
                 {Entry{Number{kTooBig}, Number{12}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{"layer with a fraction",
                 {Entry{Fraction{0.5}, Number{12}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{"normal window without an owner",
                 {Entry{Number{0}, Missing{}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{"normal window whose owner is text",
                 {Entry{Number{0}, Text{"501"}}, normal(0, 501)},
                 std::nullopt},
        WalkCase{"normal window whose owner is beyond 32 bits",
                 {Entry{Number{0}, Number{-kTooBig - 1}}, normal(0, 501)},
                 std::nullopt},
        // The owner is read only once the layer is 0, so other layers never stop the walk.
        WalkCase{"other layer without an owner is passed over",
                 {Entry{Number{25}, Missing{}}, normal(0, 501)},
                 501},
        WalkCase{"a bad entry after the front window does not matter",
                 {normal(0, 501), Entry{Missing{}, Missing{}}},
                 501}),
    CaseName{});

struct TitleCase {
    const char* what;
    Value name;
    std::optional<std::string> title;
};

class FrontWindowTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(FrontWindowTitle, IsTheNameWhenItIsText) {
    const TitleCase& c = GetParam();
    TableWindowList list({normal(0, 501, c.name)});
    MapRegistry registry;
    const std::optional<FrontWindow> front = front_window_from(&list, registry);
    ASSERT_TRUE(front.has_value()) << c.what;
    EXPECT_EQ(front->window_title, c.title) << c.what;
    EXPECT_EQ(front->snapshot.pid, 501);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FrontWindowTitle,
    ::testing::Values(TitleCase{"no name", Missing{}, std::nullopt},
                      TitleCase{"a number as name", Number{5}, std::nullopt},
                      TitleCase{"another type as name", OtherType{}, std::nullopt},
                      TitleCase{"empty name", Text{""}, std::string()},
                      TitleCase{"accented and non-Latin name", Text{"Café – 東京.txt"},
                                std::string("Café – 東京.txt")}),
    CaseName{});

TEST(FrontWindowSnapshot, NoListGivesNothingAndAsksNoRegistry) {
    MapRegistry registry;
    EXPECT_FALSE(front_window_from(nullptr, registry).has_value());
    TableWindowList unreadable({Entry{}});
    EXPECT_FALSE(front_window_from(&unreadable, registry).has_value());
    EXPECT_TRUE(registry.asked.empty());
}

struct RegistryCase {
    const char* what;
    std::optional<RunningApplication> app;
    std::string process_name;
    std::optional<std::string> bundle_id;
};

class SnapshotFromRegistry : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(SnapshotFromRegistry, NamesTheOwnerAsTheRegistryKnowsIt) {
    const RegistryCase& c = GetParam();
    MapRegistry registry;
    if (c.app) registry.apps[501] = *c.app;
    const FrontAppSnapshot s = snapshot_for(501, registry);
    EXPECT_EQ(s.process_name, c.process_name) << c.what;
    EXPECT_EQ(s.bundle_id, c.bundle_id) << c.what;
    EXPECT_EQ(s.pid, 501) << c.what;
    EXPECT_EQ(registry.asked, std::vector<std::int32_t>{501});
}

INSTANTIATE_TEST_SUITE_P(
    Registry, SnapshotFromRegistry,
    ::testing::Values(
        RegistryCase{"application quit before the query", std::nullopt, "unknown", std::nullopt},
        RegistryCase{"no bundle identifier, an executable",
                     RunningApplication{std::nullopt, "helper"}, "helper", std::nullopt},
        RegistryCase{"bundle identifier, no executable location",
                     RunningApplication{"com.apple.Terminal", std::nullopt}, "unknown",
                     "com.apple.Terminal"},
        // Taken exactly as given: no trimming, no case change.
        RegistryCase{"both, kept byte for byte",
                     RunningApplication{" com.Example.App ", "Example App "}, "Example App ",
                     " com.Example.App "}),
    CaseName{});

}  // namespace
}  // namespace strimlet
