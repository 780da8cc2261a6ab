/*
 * Checks the MPRIS client against fake players on a private session bus, so the desktop's real
 * players are not touched. The fixture starts a bus for each test, and a test puts its fake
 * players on that bus, drives the client by player name, then reads back what the fakes recorded.
 * The name mapping and the missing bus are tested without the fixture, as they need no daemon.
 */
#include "platform/media/music_players.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/media/mpris_testing.h"
#include "support/session_bus.h"

namespace velto::platform::media {
namespace {

TEST(MusicPlayers, BusNames) {
  EXPECT_EQ(mpris_bus_name("Spotify"), "org.mpris.MediaPlayer2.spotify");
  EXPECT_EQ(mpris_bus_name("Music"), std::nullopt);
  // The lookup is case-sensitive: only the name as the notetaker spells it maps to a bus name.
  EXPECT_EQ(mpris_bus_name("spotify"), std::nullopt);
}

// The tests' players wait on the bus without a limit of their own: a loaded machine can take
// longer than a second to answer, and the test's own time limit ends a bus that never does.
constexpr std::chrono::milliseconds kNoLimit{std::numeric_limits<int>::max()};

// A skip or a failed assertion in SetUp keeps the test body from running, so address() is used
// only with a started bus. The bus is a member and outlives the fake players, which are locals of
// the test body.
class MprisPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    std::string reason;
    bus_ = testing_support::PrivateSessionBus::start(std::nullopt, &reason);
    ASSERT_NE(bus_, nullptr) << reason;
  }
  const std::string& address() const { return bus_->address(); }
  std::shared_ptr<MusicPlayers> players() const { return mpris_players(address(), kNoLimit); }
  std::unique_ptr<testing_support::PrivateSessionBus> bus_;
};

// The fake changes its status and call list before it replies, so both can be checked as soon as
// the client has its answers, with no polling.
TEST_F(MprisPlayersTest, APlayingPlayerIsPausedAndResumed) {
  testing::FakeMprisPlayer spotify(address(), "org.mpris.MediaPlayer2.spotify", "Playing");
  ASSERT_TRUE(spotify.ready());
  auto players = this->players();
  auto paused = players->pause_if_playing("Spotify");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_TRUE(paused.value());
  EXPECT_EQ(spotify.status(), "Paused");
  EXPECT_TRUE(players->resume("Spotify").ok());
  EXPECT_EQ(spotify.calls(), (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(spotify.status(), "Playing");
}

TEST_F(MprisPlayersTest, PlayersThatAreNotPlayingOrNotThereAreLeftAlone) {
  testing::FakeMprisPlayer spotify(address(), "org.mpris.MediaPlayer2.spotify", "Paused");
  ASSERT_TRUE(spotify.ready());
  // Another player on the bus is not Spotify.
  testing::FakeMprisPlayer other(address(), "org.mpris.MediaPlayer2.vlc", "Playing");
  auto players = this->players();
  // The two names reach false by different ways: Spotify is on the bus but paused, while Music has
  // no bus name at all. Neither is an error.
  for (const char* name : {"Spotify", "Music"}) {
    auto paused = players->pause_if_playing(name);
    ASSERT_TRUE(paused.ok()) << name << ": " << paused.error();
    EXPECT_FALSE(paused.value()) << name;
  }
  EXPECT_TRUE(spotify.calls().empty());
  EXPECT_TRUE(other.calls().empty());
  EXPECT_EQ(other.status(), "Playing");
}

// The bus answers but nobody owns the name. That counts as nothing to pause or resume, unlike an
// unreachable bus, which is an error.
TEST_F(MprisPlayersTest, NoPlayerOnTheBusPausesNothing) {
  auto paused = players()->pause_if_playing("Spotify");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_FALSE(paused.value());
  EXPECT_TRUE(players()->resume("Spotify").ok());
}

TEST(MusicPlayers, WithoutABusThePlayersCannotBeAsked) {
  // Creating the players succeeds even with a bad address; the error appears in the calls, since
  // each one connects afresh.
  auto players = mpris_players("unix:path=/nonexistent/bus");
  auto paused = players->pause_if_playing("Spotify");
  ASSERT_FALSE(paused.ok());
  EXPECT_NE(paused.error().find("session bus"), std::string::npos) << paused.error();
  EXPECT_FALSE(players->resume("Spotify").ok());
}

}  // namespace
}  // namespace velto::platform::media
