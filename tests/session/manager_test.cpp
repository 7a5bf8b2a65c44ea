#include "session/manager.h"

#include "tests/session/fixture.h"

namespace session_test {
namespace {

struct Live {
  std::unique_ptr<common::Conn> server, peer;
  std::shared_ptr<session::EncryptedSession> session;
};

Live MakeLive() {
  Live l;
  auto pair = common::SocketPair();
  EXPECT_TRUE(pair);
  l.server = std::move(pair->first);
  l.peer = std::move(pair->second);
  std::vector<uint8_t> key(32, 3);
  l.session = *session::NewWithKeys(*l.server, key, key, 0, DefaultSettings());
  return l;
}

TEST(Manager, SameAddressSessionsAreAllKeptAndClosed) {
  auto m = session::NewManager(DefaultSettings());
  m->CloseAll();  // an empty registry closes at once
  m = session::NewManager(DefaultSettings());
  Live a = MakeLive(), b = MakeLive(), c = MakeLive();
  ASSERT_TRUE(m->Add("10.0.0.1", a.session));
  ASSERT_TRUE(m->Add("10.0.0.1", b.session));
  ASSERT_TRUE(m->Add("10.0.0.2", c.session));
  EXPECT_EQ(m->Lookup("10.0.0.1").size(), 2u);
  EXPECT_EQ(m->Count(), 3u);

  // The first connection ends: only its own entry goes.
  m->Remove("10.0.0.1", a.session.get());
  m->Remove("10.0.0.9", b.session.get());  // unknown key: nothing happens
  auto left = m->Lookup("10.0.0.1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], b.session);

  m->CloseAll();
  EXPECT_FALSE(a.session->IsClosed());
  EXPECT_TRUE(b.session->IsClosed());
  EXPECT_TRUE(c.session->IsClosed());
  EXPECT_EQ(m->Count(), 0u);
  m->Remove("10.0.0.1", b.session.get());  // the handler's own Remove afterwards
  m->Cleanup();
}

TEST(Manager, LateAddIsClosedAtOnce) {
  auto m = session::NewManager(DefaultSettings());
  m->CloseAll();
  Live late = MakeLive();
  EXPECT_FALSE(m->Add("10.0.0.3", late.session));
  EXPECT_TRUE(late.session->IsClosed());
  EXPECT_EQ(m->Count(), 0u);
  // Its socket was shut down, so a blocked read on it would end.
  uint8_t buf[4];
  EXPECT_FALSE(late.server->Read(buf));
}

}  // namespace
}  // namespace session_test
