// Drives the bridge with real bash on a pseudo-terminal: the client side is a
// packet socket (one write = one chunk read by the bridge, with real read
// deadlines) and the bridge's writes are recorded in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "banner/banner.h"
#include "bash/bash.h"
#include "common/conn.h"
#include "settings/settings.h"

namespace bash::testing {

// Reads come from the connection (so deadlines are real); writes are kept.
class RecordingSession : public StreamSession {
 public:
  common::Result<size_t> ReadStream(common::Conn& conn, std::span<uint8_t> buf) override {
    return conn.Read(buf);
  }
  common::Result<size_t> WriteStream(common::Conn&, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
    return data.size();
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string Output() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  // Waits until the output holds `text` (after `from` bytes); false after
  // `limit`.
  bool WaitFor(const std::string& text, size_t from = 0,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    return WaitForAny({text}, from, limit);
  }
  bool WaitForAny(const std::vector<std::string>& texts, size_t from = 0,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::string s;
      for (const auto& w : writes_) s += w;
      if (s.size() < from) return false;
      for (const auto& t : texts) {
        if (s.find(t, from) != std::string::npos) return true;
      }
      return false;
    });
  }
  // The rc file's prompt ends in "$ " (or "# " for root) after its colours.
  bool WaitPrompt(size_t from = 0) { return WaitForAny({"\x1b[00m$ ", "\x1b[00m# "}, from); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bash-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    rcDir_ = dir_ + "/rc";
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(rcDir_);
    // A banner file of this test's own: created with the defaults on first
    // use unless a test writes one first.
    banner::testing::ResetForTesting(dir_ + "/banners.json");

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    server_ = std::make_unique<common::Conn>(sv[0]);
    client_ = std::make_unique<common::Conn>(sv[1]);

    settings_ = settings::generateDefaults();
    // A dumb terminal keeps readline from adding bracketed-paste sequences.
    settings_.bash.term = "dumb";
    settings_.bash.allowed_commands = {"echo", "sleep", "stty", "kill"};
    opts_.temp_dir = rcDir_;
    opts_.environ = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "HOME=" + home_, "TERM=dumb", "LANG=C",
        // bash would leave on Ctrl-D by itself; this shows the bridge ends it.
        "IGNOREEOF=100", "ZRK41_TOKEN=do-not-pass-on"};
  }

  void TearDown() override {
    if (runner_.joinable()) {
      client_->Close();
      runner_.join();
    }
    banner::testing::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  void Start(std::chrono::nanoseconds idle = std::chrono::minutes(15),
             std::string mode = "NIRV/2.0-PQ-HYBRID") {
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    runner_ = std::jthread([this, idle, mode, done] {
      status_ = RunBashShell(*server_, session_, user_, "192.0.2.7", idle, mode, settings_, opts_);
      done->set_value();
    });
  }

  // Waits for the session to return; false (after closing the client) when
  // it has not within `limit`.
  bool Finished(std::chrono::seconds limit = std::chrono::seconds(60)) {
    bool ok = done_.wait_for(limit) == std::future_status::ready;
    if (!ok) client_->Close();
    runner_.join();
    return ok;
  }

  void Send(std::string_view chunk) { ASSERT_TRUE(client_->Write(chunk)); }
  // One chunk per byte, as typed keys arrive.
  void Type(std::string_view text) {
    for (char c : text) {
      Send(std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  size_t RcFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(rcDir_)) n++;
    return n;
  }

  std::string dir_, home_, rcDir_;
  std::string user_ = "alice.smith";
  std::unique_ptr<common::Conn> server_, client_;
  RecordingSession session_;
  settings::Settings settings_;
  Options opts_;
  std::jthread runner_;
  std::future<void> done_;
  common::Status status_;  // what RunBashShell returned, once Finished()
};

}  // namespace bash::testing
