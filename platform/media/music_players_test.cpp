#include "platform/media/music_players.h"

#include <gtest/gtest.h>

#include "platform/media/mpris_testing.h"

namespace velto::platform::media {
namespace {

TEST(MusicPlayers, BusNames) {
  EXPECT_EQ(mpris_bus_name("Spotify"), "org.mpris.MediaPlayer2.spotify");
  EXPECT_EQ(mpris_bus_name("Music"), std::nullopt);
  EXPECT_EQ(mpris_bus_name("spotify"), std::nullopt);
}

class MprisPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not start here";
  }
  testing::PrivateSessionBus bus;
};

TEST_F(MprisPlayersTest, APlayingPlayerIsPausedAndResumed) {
  testing::FakeMprisPlayer spotify(bus.address(), "org.mpris.MediaPlayer2.spotify", "Playing");
  ASSERT_TRUE(spotify.ready());
  auto players = mpris_players(bus.address());
  auto paused = players->pause_if_playing("Spotify");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_TRUE(paused.value());
  EXPECT_EQ(spotify.status(), "Paused");
  EXPECT_TRUE(players->resume("Spotify").ok());
  EXPECT_EQ(spotify.calls(), (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(spotify.status(), "Playing");
}

TEST_F(MprisPlayersTest, PlayersThatAreNotPlayingOrNotThereAreLeftAlone) {
  testing::FakeMprisPlayer spotify(bus.address(), "org.mpris.MediaPlayer2.spotify", "Paused");
  ASSERT_TRUE(spotify.ready());
  // Another player on the bus is not Spotify.
  testing::FakeMprisPlayer other(bus.address(), "org.mpris.MediaPlayer2.vlc", "Playing");
  auto players = mpris_players(bus.address());
  for (const char* name : {"Spotify", "Music"}) {
    auto paused = players->pause_if_playing(name);
    ASSERT_TRUE(paused.ok()) << name << ": " << paused.error();
    EXPECT_FALSE(paused.value()) << name;
  }
  EXPECT_TRUE(spotify.calls().empty());
  EXPECT_TRUE(other.calls().empty());
  EXPECT_EQ(other.status(), "Playing");
}

TEST_F(MprisPlayersTest, NoPlayerOnTheBusPausesNothing) {
  auto paused = mpris_players(bus.address())->pause_if_playing("Spotify");
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_FALSE(paused.value());
  EXPECT_TRUE(mpris_players(bus.address())->resume("Spotify").ok());
}

TEST(MusicPlayers, WithoutABusThePlayersCannotBeAsked) {
  auto players = mpris_players("unix:path=/nonexistent/bus");
  auto paused = players->pause_if_playing("Spotify");
  ASSERT_FALSE(paused.ok());
  EXPECT_NE(paused.error().find("session bus"), std::string::npos) << paused.error();
  EXPECT_FALSE(players->resume("Spotify").ok());
}

}  // namespace
}  // namespace velto::platform::media
