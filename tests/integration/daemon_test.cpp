// orvo-daemon as a whole program: started as the app starts it, spoken to with raw
// WebSocket frames over loopback. The real binary shows the command line, the ready line
// and start-up; the same entry built around the backend double shows the server, since
// the real backend is not part of the build yet.

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/result.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::DaemonClient;
using testing::hello_json;
using testing::prompt_command;
using testing::request_json;
using testing::string_at;
using testing::type_of;

using testing::connect_tcp;
using testing::Daemon;
using testing::Ended;
using testing::fake;
using testing::kToken;
using testing::raw_handshake;
using testing::read_until;
using testing::real;
using testing::run_to_end;
using testing::TempHome;

// ---- the real binary: command line, ready line, start-up ----

TEST(DaemonEntry, ReadyLineThenTheRealBackendServes) {
  // The real binary in a fresh temporary home with the test token; real() only swaps the binary
  // into the options that fake() builds.
  Daemon d(real());
  std::smatch m;
  // ready_line reads until the first newline and keeps it, so the pattern below must end in "\n"
  // and cover the whole line; an empty result fails the match and is printed.
  std::string line = d.ready_line();
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"re(\{"address":"127\.0\.0\.1:(\d+)","protocolVersion":3,"pid":(\d+)\}\n)re")))
      << line;
  // The two groups are the port and the pid, in that order; a port of 0 would leave nothing to
  // connect to below.
  EXPECT_NE(std::stoi(m[1]), 0);
  // The child is the daemon itself, with no wrapper in between, so the pid it reports must be the
  // one spawned.
  EXPECT_EQ(std::stoi(m[2]), d.pid());
  auto client = DaemonClient::open(static_cast<std::uint16_t>(std::stoi(m[1])), kToken);
  ASSERT_TRUE(client);
  const Uuid request = Uuid::new_v4();
  // The two further fresh ids fill the task and runtime places of request_json, as in the server
  // tests below.
  ASSERT_TRUE(client->send(request_json(request, Uuid::new_v4(), Uuid::new_v4(), R"({"type":"loadTaskState"})")));
  auto answer = client->next_of("response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(string_at(*answer, "/outcome/payload/type"), "taskState");
  // The database lies under the temporary HOME the child was given, which shows the store followed
  // HOME and not the test's own home.
  EXPECT_TRUE(std::filesystem::exists(d.home() / "Library/Application Support/Orvo/app.db"));
}

// Start-up here gets as far as printing the ready line and only then fails on the store.
TEST(DaemonEntry, AnUnreadableTaskStoreStopsStartUpAfterTheReadyLine) {
  TempHome home;
  // A folder where the database file should be cannot be opened as a database.
  std::filesystem::create_directories(home.path() / "Library/Application Support/Orvo/app.db");
  Daemon::Options options = real();
  options.home = home.path();
  // With options.home set, Daemon uses this home and not its own; home is declared before d, so
  // the daemon is killed before the folder is removed.
  Daemon d(options);
  // Read first and kept, so the whole of standard output can be compared with it once the program
  // has ended.
  const std::string line = d.ready_line();
  // wait_exit drains standard error to its end, then standard output, and only then reaps; it
  // gives nullopt on a timeout or when no exit code exists.
  auto ended = d.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  EXPECT_EQ(ended->out, line) << "nothing else on standard output";
  EXPECT_TRUE(ended->err.starts_with("Error: could not load Orvo task database\n\nCaused by:\n")) << ended->err;
}

// Each daemon prints a ready line only after binding, so its address shows what the bind resolved
// to.
TEST(DaemonEntry, BindAddresses) {
  {
    // The braces end v6, and so kill it, before the cases below start.
    Daemon v6(fake({"--bind", "[::1]:0"}));
    std::string line = v6.ready_line();
    // ready_line gives "" when standard output ends without a newline, taken here as no IPv6
    // loopback to bind, so the test is skipped and not failed.
    if (line.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"address":"\[::1\]:\d+","protocolVersion":3,"pid":\d+\}\n)")))
        << line;
  }
  // A non-loopback address without the flag ends the program with code 1 and nothing on standard
  // output, so no ready line is printed first.
  Ended refused = run_to_end(real({"--bind", "0.0.0.0:0"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(std::regex_match(refused.err,
                               std::regex(R"(Error: refusing non-loopback daemon bind 0\.0\.0\.0:\d+; pass )"
                                          R"(--allow-non-loopback only after configuring authentication and exact )"
                                          R"(browser origins\n)")))
      << refused.err;
  // The same all-interfaces address goes through once --allow-non-loopback is given.
  Daemon allowed(fake({"--bind", "0.0.0.0:0", "--allow-non-loopback"}));
  EXPECT_TRUE(allowed.ready_line().starts_with(R"({"address":"0.0.0.0:)"));
  // A name may resolve to either loopback family, so both address forms are accepted.
  Daemon named(fake({"--bind", "localhost:0"}));
  EXPECT_TRUE(std::regex_search(named.ready_line(), std::regex(R"re(^\{"address":"(127\.0\.0\.1|\[::1\]):\d+")re")));

  // An address with no port cannot be bound; only the prefix up to the indented cause is checked,
  // and the cause's wording is left open.
  Ended no_port = run_to_end(real({"--bind", "127.0.0.1"}));
  EXPECT_EQ(no_port.code, 1);
  EXPECT_TRUE(no_port.err.starts_with("Error: could not bind Orvo daemon to 127.0.0.1\n\nCaused by:\n    "))
      << no_port.err;
}

TEST(DaemonEntry, CommandLineAndTokenErrors) {
  const std::string usage =
      "usage: orvo-daemon [--bind ADDRESS] [--allow-non-loopback] [--parent-pid PID] [--allow-origin ORIGIN]...\n";
  // token says whether ORVO_DAEMON_TOKEN is set at all; code, out and err are the whole expected
  // result.
  struct Case {
    std::vector<std::string> args;
    bool token;
    int code;
    std::string out;
    std::string err;
  };
  // Arguments are read left to right and the first decisive one wins: "-h" after a valid --bind
  // prints usage before "--bogus" is reached, while "--bogus" before "--help" fails; help needs no
  // token, so it is handled before the token check; 4294967296 is one past the largest 32-bit
  // unsigned value.
  const std::vector<Case> cases = {
      {{"--help"}, false, 0, usage, ""},
      {{"--bind", "127.0.0.1:0", "-h", "--bogus"}, false, 0, usage, ""},
      {{"--bogus", "--help"}, false, 1, "", "Error: unknown argument \"--bogus\"\n"},
      {{"--bind=1"}, true, 1, "", "Error: unknown argument \"--bind=1\"\n"},
      {{"--bind"}, true, 1, "", "Error: --bind requires an address\n"},
      {{"--parent-pid"}, true, 1, "", "Error: --parent-pid requires a process id\n"},
      {{"--parent-pid", "-1"},
       true,
       1,
       "",
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    invalid digit found in string\n"},
      {{"--parent-pid", ""},
       true,
       1,
       "",
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {{"--parent-pid", "4294967296"},
       true,
       1,
       "",
       "Error: --parent-pid is not a valid process id\n\nCaused by:\n    number too large to fit in target type\n"},
      {{"--allow-origin", " \t "}, true, 1, "", "Error: --allow-origin requires an origin\n"},
      {{},
       false,
       1,
       "",
       "Error: Orvo daemon authentication token is missing\n\nCaused by:\n    environment variable not found\n"},
  };
  for (const Case& c : cases) {
    Daemon::Options options = real(c.args);
    // reset() leaves the variable unset, and Daemon also removes any inherited ORVO_DAEMON_TOKEN,
    // so the test's own environment cannot supply one.
    if (!c.token) options.token.reset();
    Ended ended = run_to_end(options);
    // Labels are only the first argument and repeat across cases, so a failure is told apart by
    // the values printed with it.
    std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(ended.code, c.code) << label;
    EXPECT_EQ(ended.out, c.out) << label;
    EXPECT_EQ(ended.err, c.err) << label;
  }
}

// With no home folder at all there is no private place for the store: the daemon says
// so and ends before its ready line, leaving nothing in the shared temporary folder.
TEST(DaemonEntry, NoHomeFolderRefusesToStart) {
  // A user id the user database does not know, taken on through setpriv as root or a
  // user namespace otherwise; HOME is removed.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  const std::string id = std::to_string(uid);
  // As root setpriv switches to the unknown id; otherwise unshare maps the current user to it in a
  // new user namespace; "--" ends the wrapper's own options.
  std::vector<std::string> wrapper = ::geteuid() == 0
                                         ? std::vector<std::string>{"setpriv", "--reuid=" + id, "--regid=" + id,
                                                                    "--clear-groups", "--"}
                                         : std::vector<std::string>{"unshare", "--user", "--map-user=" + id, "--"};
  test_support::TempDir temp("orvo-no-home");
  // Open to every user, so an empty folder afterwards shows the daemon wrote nothing there, not
  // that it was kept out.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
  // Run from where that user may enter: the checkout may lie in root's home.
  test_support::OpenCopies program({testing::kRealDaemon});
  ASSERT_TRUE(program.made()) << program.error();
  // wrapper.front() is the program run and the rest its arguments; the daemon's path comes last.
  process::Command command(wrapper.front(), std::vector<std::string>(wrapper.begin() + 1, wrapper.end()));
  command.args.push_back((program / "orvo-daemon").string());
  // Without HOME the daemon has to ask the user database, which knows no entry for this id.
  command.env_remove = {"HOME"};
  // A token is set so that the home lookup, and not the token check, is what fails; TMPDIR points
  // at the folder checked below.
  command.set_env("ORVO_DAEMON_TOKEN", "x").set_env("TMPDIR", temp.path().string());
  process::RunOptions options;
  options.limit = 10s;
  auto out = process::run(std::move(command), options);
  ORVO_ASSERT_OK(out);
  // A message starting with the wrapper's own name means the wrapper failed and the daemon never
  // ran.
  if (out->stderr_bytes.starts_with(wrapper.front() + ":")) {
    GTEST_SKIP() << "cannot run as a user without a home here: " << out->stderr_bytes;
  }
  EXPECT_EQ(out->status.code(), 1);
  EXPECT_EQ(out->stdout_bytes, "") << "no ready line";
  EXPECT_EQ(out->stderr_bytes,
            "Error: could not locate the home directory (HOME is not set and the user database has no home for "
            "this user)\n");
  // Falling back to a shared temporary folder for the store would leave something here.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(DaemonEntry, UnreadableSettingsStopStartUpAfterTheReadyLine) {
  // A folder where the settings file belongs cannot be read as a file; a pipe with no
  // writer is not read at all (reading it would wait for ever).
  for (const bool pipe : {false, true}) {
    TempHome home;
    const std::filesystem::path settings = home.path() / ".orvo" / "settings.json";
    if (pipe) {
      std::filesystem::create_directories(settings.parent_path());
      // A named pipe with no writer: opening it for reading would block.
      ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directories(settings);
    }
    // Spawned directly rather than through Daemon, so communicate can collect both outputs to
    // their end under the ten-second limit.
    process::Command command(testing::kRealDaemon);
    command.set_env("HOME", home.path().string()).set_env("ORVO_DAEMON_TOKEN", "x");
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::pipe;
    auto child = process::spawn(command);
    ASSERT_TRUE(child);
    // The limit bounds a daemon that blocked on the pipe; without it such a hang would stall the
    // test.
    process::CommunicateOptions limit;
    limit.limit = 10s;
    auto output = process::communicate(*child, limit);
    ASSERT_TRUE(output.has_value()) << "pipe: " << pipe;
    EXPECT_EQ(output->status.code(), 1);
    // The ready line is printed before the settings are loaded, so it appears although start-up
    // fails.
    EXPECT_TRUE(output->stdout_bytes.starts_with(R"({"address":"127.0.0.1:)"));
    EXPECT_TRUE(output->stderr_bytes.starts_with("Error: could not load daemon settings\n\nCaused by:\n"))
        << output->stderr_bytes;
    if (pipe) {
      // For the pipe the error names the file type, so the file was rejected before it was read.
      EXPECT_NE(output->stderr_bytes.find("settings.json is not a regular file"), std::string::npos);
    }
  }
}

TEST(DaemonEntry, TheTokenLeavesTheEnvironmentAndItsMemory) {
  // A fresh, unique token, so finding it in the process's memory cannot be a chance match.
  const std::string token = "do-not-leak-" + Uuid::new_v4().to_string();
  Daemon::Options options = fake();
  options.token = token;
  Daemon d(options);
  // port() waits for the ready line, so start-up is over before the environment is read.
  ASSERT_NE(d.port(), 0);
  // On Linux this file reads the process's initial environment area as NUL-separated entries, so a
  // token wiped or removed there no longer shows.
  std::ifstream environ_file("/proc/" + std::to_string(d.pid()) + "/environ", std::ios::binary);
  std::string environ_block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  // HOME must still be found, which shows the file was read and the token's absence means
  // something.
  EXPECT_NE(environ_block.find("HOME="), std::string::npos);
  EXPECT_EQ(environ_block.find(token), std::string::npos);
}

// ---- the server, through the same entry with the backend double ----

TEST(DaemonServer, HandshakeEndpointAndOrigins) {
  Daemon plain(fake());
  const std::uint16_t port = plain.port();
  ASSERT_NE(port, 0);
  // raw_handshake keeps reading after a 4xx head until the daemon closes, so the body is part of
  // the exact answer.
  EXPECT_EQ(raw_handshake(port, "/v1/x"), "HTTP/1.1 404 Not Found\r\n\r\nunknown daemon endpoint");
  // The endpoint path is compared with its case.
  EXPECT_TRUE(raw_handshake(port, "/V1").starts_with("HTTP/1.1 404"));
  // A query string after the path is ignored when the endpoint is matched.
  EXPECT_TRUE(raw_handshake(port, "/v1?x=1").starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(raw_handshake(port, "/v1").starts_with("HTTP/1.1 101")) << "no Origin header is accepted";
  // Without --allow-origin, any Origin header is refused.
  EXPECT_EQ(raw_handshake(port, "/v1", "Origin: https://app.example\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\nWebSocket origin is not allowed");

  // With an allowed origin given, it must match exactly: a trailing slash or a different case is
  // refused.
  Daemon with_origin(fake({"--allow-origin", "https://app.example"}));
  const std::uint16_t port2 = with_origin.port();
  EXPECT_TRUE(raw_handshake(port2, "/v1", "Origin: https://app.example\r\n").starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(raw_handshake(port2, "/v1", "Origin: https://app.example/\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(raw_handshake(port2, "/v1", "Origin: https://APP.example\r\n").starts_with("HTTP/1.1 403"));
  // Each refused handshake is reported on standard error.
  EXPECT_TRUE(with_origin.stderr_shows("orvo-daemon connection ended: WebSocket handshake failed"));
}

TEST(DaemonServer, HelloRulesAndTheFirstMessage) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  ASSERT_NE(port, 0);
  struct Case {
    std::string first;
    std::string reply;
  };
  // hello_json(kToken, 2) asks for protocol 2; hello_json("wrong") keeps the supported protocol
  // but carries a bad token.
  for (const Case& c : std::vector<Case>{
           {hello_json(kToken, 2), R"({"type":"rejected","message":"protocol 2 is unsupported; expected 3"})"},
           {hello_json("wrong"), R"({"type":"rejected","message":"authentication failed"})"},
       }) {
    // connect opens the WebSocket without sending a hello, unlike open, so the first message is
    // the case's own.
    auto client = DaemonClient::connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.first));
    auto reply = client->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::to_string(*reply), c.reply);
    EXPECT_FALSE(client->raw().receive().has_value()) << "the connection closes after a rejection";
  }
  // The rejections above leave the daemon serving new clients.
  EXPECT_TRUE(DaemonClient::open(port, kToken).has_value());

  // A ping before the hello is answered and does not count as the first message.
  auto pinged = DaemonClient::connect(port);
  ASSERT_TRUE(pinged && pinged->raw().session().send_ping("p1"));
  auto pong = pinged->raw().receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, net::websocket::MessageType::pong);
  EXPECT_EQ(pong->data, "p1");
  ASSERT_TRUE(pinged->send(hello_json(kToken)));
  EXPECT_EQ(type_of(*pinged->next()), "hello");

  // A request sent as the first message, with no hello before it.
  auto requester = DaemonClient::connect(port);
  ASSERT_TRUE(requester);
  ASSERT_TRUE(requester->send(request_json(Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), prompt_command("x"))));
  auto nothing = requester->raw().receive();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "WebSocket connection closed");
  EXPECT_TRUE(d.stderr_shows("orvo-daemon connection ended: first daemon message was not a hello\n"));
}

TEST(DaemonServer, ASilentClientIsDroppedAfterFiveSeconds) {
  Daemon d(fake());
  net::websocket::Client::Options options;
  // Far longer than the daemon's five seconds, so an end before it is the daemon's doing.
  options.timeout = 60s;
  auto client = net::websocket::Client::connect("127.0.0.1", d.port(), options);
  ASSERT_TRUE(client);
  auto began = std::chrono::steady_clock::now();
  auto message = client->receive();
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(message.has_value());
  // A little under five seconds, to allow for timer granularity.
  EXPECT_GE(waited, 4500ms);
  // Dropped by the daemon, not left until the client gives up: the bound is several
  // times the five seconds, for a loaded machine.
  EXPECT_LT(waited, 25s);
}

TEST(DaemonServer, InvalidMessagesAndMessageSizeLimits) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  const std::string big_prompt(70000, 'a');
  const Uuid task = Uuid::new_v4(), runtime = Uuid::new_v4();

  auto early = DaemonClient::connect(port);
  ASSERT_TRUE(early);
  (void)early->send(hello_json(kToken).insert(1, R"("pad":")" + big_prompt + R"(",)"));
  EXPECT_FALSE(early->next().has_value()) << "70,000 bytes before the hello end the connection";

  auto client = DaemonClient::open(port, kToken);
  ASSERT_TRUE(client);
  // An unknown command and text that is not JSON are both logged and skipped; the connection stays
  // open for the request after them.
  ASSERT_TRUE(client->send(request_json(Uuid::new_v4(), task, runtime, R"({"type":"noSuchCommand"})")));
  ASSERT_TRUE(client->send("not json"));
  EXPECT_TRUE(d.stderr_shows("orvo-daemon ignored invalid message: "));
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(client->send(request_json(id, task, runtime, prompt_command(big_prompt))));
  auto reply = client->next();
  ASSERT_TRUE(reply) << "the connection lives on and takes 70,000 bytes after the hello";
  EXPECT_EQ(string_at(*reply, "/requestId"), id.to_string());
  EXPECT_EQ(string_at(*reply, "/outcome/status"), "ok");
  // A second hello is ignored.
  ASSERT_TRUE(client->send(hello_json(kToken)));
  // The same request id again, after the second hello; it is still answered as a response.
  ASSERT_TRUE(client->send(request_json(id, task, runtime, prompt_command("again"))));
  EXPECT_EQ(type_of(*client->next()), "response");
}

TEST(DaemonServer, The65thConnectionIsClosedAtOnce) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  std::vector<DaemonClient> clients;
  // Sixty-four clients, each with a completed hello, held open until the end of the test.
  for (int i = 0; i < 64; ++i) {
    auto c = DaemonClient::open(port, kToken);
    ASSERT_TRUE(c) << "connection " << i;
    clients.push_back(std::move(*c));
  }
  int extra = connect_tcp(port);
  std::string request =
      "GET /v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)::write(extra, request.data(), request.size());
  const auto sent = std::chrono::steady_clock::now();
  // With a done test that never holds, read_until returns only at end of stream or after 60 s, so
  // an empty answer before the limit means the daemon closed it unanswered.
  EXPECT_EQ(read_until(extra, 60s, [](const std::string&) { return false; }), "") << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s) << "not closed at all";
  ::close(extra);
  // The sixty-four earlier connections are unharmed and still answer.
  for (auto& c : clients) {
    const Uuid id = Uuid::new_v4();
    ASSERT_TRUE(c.send(request_json(id, Uuid::new_v4(), Uuid::new_v4(), prompt_command("x"))));
    auto reply = c.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(string_at(*reply, "/requestId"), id.to_string());
  }
}

TEST(DaemonServer, ShutdownByClientAndByParent) {
  {
    Daemon unmanaged(fake());
    auto c = DaemonClient::open(unmanaged.port(), kToken);
    // Without --parent-pid the daemon refuses a shutdown from a client.
    ASSERT_TRUE(c && c->send(R"({"type":"shutdown"})"));
    EXPECT_EQ(json::to_string(*c->next()),
              R"({"type":"rejected","message":"daemon shutdown is managed by its service owner"})");
  }
  {
    // With the test process as parent, a client's shutdown is accepted and the daemon ends with
    // code 0.
    Daemon managed(fake({"--parent-pid", std::to_string(::getpid())}));
    auto c = DaemonClient::open(managed.port(), kToken);
    ASSERT_TRUE(c && c->send(R"({"type":"shutdown"})"));
    EXPECT_EQ(json::to_string(*c->next()), R"({"type":"shuttingDown"})");
    auto ended = managed.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
  }
  auto parent = process::spawn(process::Command("sleep", {"30"}));
  ASSERT_TRUE(parent);
  // The "+" shows that a leading plus sign is taken in a process id.
  Daemon child(fake({"--parent-pid", "+" + std::to_string(parent->pid())}));
  ASSERT_NE(child.port(), 0);
  // Killed and reaped, so the parent's pid no longer names a process when the daemon looks.
  parent->kill();
  ASSERT_TRUE(parent->wait());
  auto began = std::chrono::steady_clock::now();
  auto ended = child.wait_exit(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  // The parent is looked for every half second: the bound is many times that, only to
  // tell a daemon that follows its parent from one that ends for another reason.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// A WebSocket client that is not ours: Debian's python3-websockets.
TEST(DaemonServer, InteroperatesWithPythonWebsockets) {
  const char* python = "/usr/bin/python3";
  process::RunOptions limit;
  limit.limit = 20s;
  auto probe = process::run(process::Command(python, {"-c", "import websockets"}), limit);
  // A failed probe, whether python3 is missing or the module is, skips the test.
  if (!probe || !probe->status.success()) {
    GTEST_SKIP() << "python3-websockets is not installed (scripts/setup installs it)";
  }
  Daemon d(fake());
  const std::uint16_t port = d.port();
  const std::string request_id = Uuid::new_v4().to_string();
  // The script sends a hello and one getSettings request and prints both replies; asyncio.wait_for
  // ends it after ten seconds if the daemon stalls.
  const std::string script = R"(
import asyncio, json, sys, uuid, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(json.dumps({"type": "hello", "protocolVersion": 3, "token": sys.argv[2],
                                  "clientId": str(uuid.uuid4()), "resumeFrom": []}))
        print(await ws.recv())
        await ws.send(json.dumps({"type": "request", "requestId": sys.argv[3], "sessionId": str(uuid.uuid4()),
                                  "runtimeId": str(uuid.uuid4()), "command": {"type": "getSettings"}}))
        print(await ws.recv())
asyncio.run(asyncio.wait_for(main(), 10))
)";
  auto run = process::run(process::Command(python, {"-c", script, "ws://127.0.0.1:" + std::to_string(port) + "/v1",
                                                    std::string(kToken), request_id}),
                          limit);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stderr_bytes, "");
  // print adds the newline after each reply; standard error must stay empty, so the script raised
  // nothing.
  EXPECT_EQ(run->stdout_bytes, R"({"type":"hello","protocolVersion":3,"daemonVersion":"0.0.4"})"
                               "\n"
                               R"({"type":"response","requestId":")" +
                                   request_id + R"(","outcome":{"status":"ok","payload":{"type":"ack"}}})" + "\n");
}

}  // namespace
}  // namespace orvo
