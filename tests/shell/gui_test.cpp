// The real shell under Xvfb + WebKitGTK, through the shell-demo program: its hud page is driven with
// `eval` lines on stdin and answers through the bridge with `report` calls printed on stdout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/single_instance.hpp"
#include "test_support/child.hpp"
#include "test_support/loopback_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Private HOME and XDG folders for one test; kept across runs of the demo within the test.
struct Sandbox {
  fs::path root;
  Sandbox() {
    // mkdtemp replaces the X characters in place, so it needs this writable string rather than a
    // temporary or a constant.
    std::string tmpl = (fs::temp_directory_path() / "shell-gui.XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto sub : {"home", "data", "cache", "config"}) fs::create_directories(root / sub);
    fs::create_directories(root / "run");
    // The XDG base directory rules want the runtime folder open to its owner alone. The
    // single-instance socket is created below it.
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  // WebKit's helper processes end shortly after the app and may still write into the cache: retry
  // for a bounded while, and never throw from here.
  ~Sandbox() {
    // Forty tries with 50 ms between them give up after about two seconds, leaving the folder
    // behind. The error_code overload reports a failure through ec instead of throwing.
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::error_code ec;
      fs::remove_all(root, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Builds the whole environment for a child started in exact mode. Inherited HOME and XDG entries
  // are dropped first, so no name appears twice and no XDG variable of the real user leaks in; the
  // rest, such as DISPLAY, passes through because the demo needs it.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
      out.emplace_back(kv);
    }
    out.push_back("HOME=" + (root / "home").string());
    out.push_back("XDG_DATA_HOME=" + (root / "data").string());
    out.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    out.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    out.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    // Stops Mesa from keeping a shader cache, which would be more files written into the sandbox
    // while it is being removed.
    out.push_back("MESA_SHADER_CACHE_DISABLE=true");
    return out;
  }
};

// The lines a child writes to one of its pipes, read as they are waited for.
class PipeLines {
 public:
  explicit PipeLines(int fd) : m_fd(fd) {}

  // The first unclaimed line that satisfies `want`, waiting at most `limit`. Lines that do not
  // match stay unclaimed for later waits.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       std::chrono::milliseconds limit) {
    // Fixed once for the whole wait, so a steady stream of lines that do not match cannot extend
    // it.
    auto deadline = Clock::now() + limit;
    while (true) {
      // Queued lines are searched, oldest first, before the time is checked. A line that was
      // already read is therefore found even when the limit has run out, and a claimed line is
      // removed so that the next wait for the same text needs a new one.
      for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
        if (!want(*it)) continue;
        auto line = *it;
        m_unclaimed.erase(it);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the remaining time
      // above then decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      auto n = ::read(m_fd, chunk, sizeof chunk);
      // End of the pipe or a read error ends the wait at once, however much time is left. Complete
      // lines were queued and searched before this read, so just an unfinished last line is lost.
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      // A read can stop in the middle of a line: "ab\ncd" queues "ab" and keeps "cd" in m_buffer
      // until its newline arrives.
      for (auto nl = m_buffer.find('\n'); nl != std::string::npos; nl = m_buffer.find('\n')) {
        m_unclaimed.push_back(m_buffer.substr(0, nl));
        // The transcript keeps each complete line, claimed or not. It grows only while some wait
        // is reading, so a test must wait for a late line before it searches the transcript for
        // earlier ones.
        m_transcript += m_unclaimed.back() + "\n";
        m_buffer.erase(0, nl + 1);
      }
    }
  }
  const std::string& transcript() const { return m_transcript; }

 private:
  int m_fd;  // owned by the child
  std::string m_buffer, m_transcript;
  std::list<std::string> m_unclaimed;
};

// One run of shell-demo with its stdin and stdout (and, when asked, its stderr); killed if the
// test leaves it running.
class Demo {
 public:
  // With inherit the child's stderr goes wherever the test's own goes; pipe captures it for
  // wait_err_prefix and err_transcript, which return nothing otherwise.
  enum class Stderr { inherit, pipe };
  explicit Demo(const Sandbox& box, std::vector<std::string> args = {}, Stderr err = Stderr::inherit)
      : m_child(demo_argv(std::move(args)),
                {.env = box.env(),
                 .env_mode = test_support::EnvMode::exact,
                 .stdin_mode = process::Stdio::pipe,
                 .stdout_mode = process::Stdio::pipe,
                 .stderr_mode = err == Stderr::pipe ? process::Stdio::pipe : process::Stdio::inherit}),
        m_in(m_child.child().stdin_pipe->get()),
        m_out(m_child.child().stdout_pipe->get()) {
    if (err == Stderr::pipe) m_err.emplace(m_child.child().stderr_pipe->get());
  }
  int pid() const { return m_child.pid(); }

  // Sends one command, so the text itself must hold no newline. The assertion needs a void
  // function and, when it fails, leaves just this function: the calling test runs on and fails at
  // its next wait.
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       std::chrono::milliseconds limit = 15s) {
    return m_out.wait_line(want, limit);
  }
  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
    return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  // The next stderr line that starts with `prefix` (with Stderr::pipe only).
  std::optional<std::string> wait_err_prefix(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
    if (!m_err) return std::nullopt;
    return m_err->wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  std::string err_transcript() const { return m_err ? m_err->transcript() : std::string(); }

  // The payload of the next `report` whose JSON has `key`.
  std::optional<json> report(const std::string& key, std::chrono::milliseconds limit = 15s) {
    // Parsing with exceptions off turns malformed JSON into a discarded value, for which contains
    // is false. The 7 skips "report ", so `report {"ready":true}` asked for "ready" yields true.
    // Reports with other keys stay queued, which lets a test collect answers in any order.
    auto line = wait_line([&](const std::string& l) {
      return l.starts_with("report ") && json::parse(l.substr(7), nullptr, false).contains(key);
    }, limit);
    if (!line) return std::nullopt;
    return json::parse(line->substr(7))[key];
  }

  // Waits until the hud page has its bridge (the page loads after setup).
  bool wait_page_ready() {
    // Generous: on a loaded two-core machine WebKit may take seconds to start its processes.
    auto deadline = Clock::now() + 30s;
    // A single request could be evaluated before the page exists and never be answered, so it is
    // repeated about every 200 ms. The guard on window.__SONAVOX__ makes an early one do nothing.
    while (Clock::now() < deadline) {
      send("eval window.__SONAVOX__ && window.__SONAVOX__.invoke('report', {ready: true})");
      if (report("ready", 200ms)) return true;
    }
    return false;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) { return m_child.wait_for(limit); }

  const std::string& transcript() const { return m_out.transcript(); }

 private:
  static std::vector<std::string> demo_argv(std::vector<std::string> args) {
    // The program path has to come first, as the child's argv[0], with the test's arguments after
    // it.
    args.insert(args.begin(), SHELL_DEMO);
    return args;
  }

  // Declared before the readers because members are built in this order: the pipes must exist when
  // m_in and m_out take their descriptors. Destruction runs backwards, so the readers go before
  // the pipes they borrow.
  test_support::RunningChild m_child;
  int m_in;  // owned by m_child
  PipeLines m_out;
  std::optional<PipeLines> m_err;
};

// Settles the page's call and reports {key: {ok, value|error}}.
std::string call_and_report(const std::string& key, const std::string& promise) {
  // Both handlers go to one `then`, so the second sees a rejection of the call itself and not a
  // failure while reporting success; a settled call thus starts one report. The key is pasted in
  // as a property name and must be a plain identifier. The companion test cuts off the leading
  // "eval " and relies on its five characters.
  return "eval (" + promise + ").then(v => __SONAVOX__.invoke('report', {" + key + ": {ok: true, value: v}}), "
         "e => __SONAVOX__.invoke('report', {" + key + ": {ok: false, error: e}}))";
}

std::string run_command(const std::string& cmd) {
  // Collects what the shell command prints on stdout until it ends. The exit status is ignored and
  // a failed start gives an empty string, so callers judge by the text and add 2>&1 when they want
  // error messages in it.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A page from another origin on 127.0.0.1: it reports, over plain HTTP, whether it sees the bridge
// and what a direct post to the native message handler gets back.
class ForeignSite {
 public:
  std::string url() const { return m_listener.url() + "/"; }
  // The query of the page's report, waiting at most `limit`.
  std::optional<std::string> report(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a report that came in earlier returns at once.
    // An empty m_report means none yet; it is never cleared, so use a new site for each test.
    if (!m_cv.wait_for(lock, limit, [this] { return !m_report.empty(); })) return std::nullopt;
    return m_report;
  }

 private:
  std::string answer(const std::string& head) {
    std::string body;
    // The prefix is 12 characters long, and the query runs from there to the next space: "GET
    // /report?has=undefined&direct=x HTTP/1.1" gives "has=undefined&direct=x". Spaces inside the
    // values arrive as %20, so they cannot end it early.
    if (head.starts_with("GET /report?")) {
      std::lock_guard lock(m_mutex);
      m_report = head.substr(12, head.find(' ', 12) - 12);
      m_cv.notify_all();
    } else {
      // Any other path gets the probing page. It turns a reply, a rejection and a missing handler
      // each into text before it fetches /report, so a refused post still produces a report and a
      // timeout means that the page did not get that far.
      body = R"(<!doctype html><script>
          var has = typeof window.__SONAVOX__;
          var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sonavoxInvoke;
          var p = h ? h.postMessage(JSON.stringify({cmd: 'report', args: {foreign: true}}))
                        .then(function (r) { return 'reply:' + r; }, function (e) { return 'error:' + e; })
                    : Promise.resolve('no-handler');
          p.then(function (r) { fetch('/report?has=' + has + '&direct=' + encodeURIComponent(r)); });
        </script>)";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Guards m_report, which the listener's handler writes and the waiting test reads.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_report;
  // last, so that it stops before what its handler uses goes
  test_support::LoopbackListener m_listener{[this](const std::string& head) { return answer(head); }};
};

// Undoes the page's encodeURIComponent: "%7B" becomes "{". A plus sign stays as it is, since that
// function writes a space as %20, and an escape cut off at the end, such as "a%4", is copied
// unchanged. Two characters after a percent sign are taken as hex, and stoi throws if the first is
// not a digit of that kind.
std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Makes a stand-in browser the desktop's default handler for https: and mailto: in the sandbox:
// GIO finds it through mimeapps.list and runs it, and it appends each URL to <root>/opened.
fs::path install_recording_browser(const Sandbox& box) {
  auto script = box.root / "browser.sh";
  auto opened = box.root / "opened";
  { std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n"; }
  // The stream above is a temporary, so the script is complete and closed by now. It needs the
  // execute bit because the desktop entry starts it directly.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(box.root / "data/applications");
  // GIO replaces %u with one URL, which reaches the script as $1. These two files lie where the
  // sandbox's XDG_DATA_HOME and XDG_CONFIG_HOME point, so the demo finds this handler and not one
  // from the real desktop.
  std::ofstream(box.root / "data/applications/recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording Browser\nExec=" << script.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(box.root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
      << "x-scheme-handler/mailto=recording-browser.desktop\n";
  return opened;
}

// A missing file reads as an empty string, so a test can poll the path before anything has been
// written there.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellGui, OpenerSendsAllowedUrlsAndExternalLinkClicksToTheDefaultHandler) {
  Sandbox box;
  auto opened = install_recording_browser(box);
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();

  demo.send(call_and_report("direct", "__SONAVOX__.opener.openUrl('https://example.test/direct')"));
  auto direct = demo.report("direct");
  ASSERT_TRUE(direct) << demo.transcript();
  // This shows just that the page's call succeeded, with null as its value; whether the handler
  // really received the URL is checked in the file further down.
  EXPECT_EQ(*direct, (json{{"ok", true}, {"value", nullptr}}));
  // A link the page handles itself is left alone; a "_blank" link and a Ctrl-click go out.
  demo.send("eval (function () {"
            "  function link(href, target) { var a = document.createElement('a'); a.href = href;"
            "    if (target) a.target = target; document.body.appendChild(a); return a; }"
            "  var handled = link('https://example.test/handled', '_blank');"
            "  handled.addEventListener('click', function (e) { e.preventDefault(); });"
            "  handled.click();"
            "  link('https://example.test/blank', '_blank').click();"
            "  link('mailto:help@example.test').dispatchEvent("
            "    new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));"
            "})()");
  auto deadline = Clock::now() + 15s;
  std::string text;
  // The handler is a separate process, so its lines turn up some time after the clicks. The loop
  // waits for both outgoing clicks, in whichever order they are recorded.
  while (Clock::now() < deadline) {
    text = read_text(opened);
    if (text.find("/blank") != std::string::npos && text.find("mailto:") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find("https://example.test/direct\n"), std::string::npos) << text;
  EXPECT_NE(text.find("https://example.test/blank\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mailto:help@example.test\n"), std::string::npos) << text;
  // The handled link was clicked before the other two, so waiting for those has given a wrongly
  // opened one time to show up.
  EXPECT_EQ(text.find("handled"), std::string::npos) << text;
}

TEST(ShellGui, APageFromAnotherOriginGetsNoBridge) {
  Sandbox box;
  ForeignSite site;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  // This replaces the hud page itself, so the same native window now shows a page of another
  // origin. From here on the answer has to come through the site's own HTTP report.
  demo.send("eval location.href = '" + site.url() + "'");
  auto report = site.report(20s);
  ASSERT_TRUE(report) << demo.transcript();
  auto text = url_decode(*report);
  EXPECT_NE(text.find("has=undefined"), std::string::npos) << text;
  // Even a direct post to the message handler is answered with a refusal, never routed.
  EXPECT_NE(text.find(R"(direct=reply:{"ok":false,"error":"the bridge is not available to this page"})"),
            std::string::npos) << text;
  // The site reports after its post was answered, so a routed call would have been printed by
  // about now and a short wait is enough to prove its absence.
  EXPECT_FALSE(demo.report("foreign", std::chrono::milliseconds(200))) << demo.transcript();
}

TEST(ShellGui, AFrameFromAnotherOriginInsideOurPageCannotCallNativeCode) {
  Sandbox box;
  ForeignSite site;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  // Here our page stays in place and the foreign one is a child frame of it. The extra "framed"
  // report shows that our page can still call native code with the frame attached, so the refusal
  // below concerns the frame and not the whole window.
  demo.send("eval var f = document.createElement('iframe'); f.src = '" + site.url() +
            "'; document.body.appendChild(f); __SONAVOX__.invoke('report', {framed: true})");
  ASSERT_TRUE(demo.report("framed")) << demo.transcript();
  auto report = site.report(20s);
  ASSERT_TRUE(report) << demo.transcript();
  auto text = url_decode(*report);
  EXPECT_NE(text.find("has=undefined"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(direct=reply:{"ok":false,"error":"the bridge is not available to this page"})"),
            std::string::npos) << text;
  EXPECT_FALSE(demo.report("foreign", std::chrono::milliseconds(200))) << demo.transcript();
}

TEST(ShellGui, HudWindowIsCreatedAsConfiguredWithItsWindowManagerHints) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  demo.send("window hud");
  auto line = demo.wait_prefix("window ");
  ASSERT_TRUE(line) << demo.transcript();
  // The demo answers with one line, "window " and a JSON object; 7 skips that prefix.
  auto info = json::parse(line->substr(7));
  EXPECT_EQ(info["width"], 736);
  EXPECT_EQ(info["height"], 723);
  EXPECT_EQ(info["content_protected"], true) << "recorded, since X11 cannot exclude a window from capture";

  // Other tests share the display: find our toplevel by its size and the pid GTK records on it.
  auto tree = run_command("xwininfo -root -children 2>/dev/null");
  std::string id;
  // Each xwininfo line starts with the window id and has the size further on, so the search goes
  // back from the size to the nearest "0x" and reads up to the next space. Several windows may
  // share the size, so the loop goes on until one has our pid.
  for (auto at = tree.find("736x723"); at != std::string::npos && id.empty(); at = tree.find("736x723", at + 1)) {
    auto start = tree.rfind("0x", at);
    auto candidate = tree.substr(start, tree.find(' ', start) - start);
    auto pid = run_command("xprop -id " + candidate + " _NET_WM_PID 2>/dev/null");
    // The newline after the number keeps pid 123 from matching a window of pid 1234.
    if (pid.find("= " + std::to_string(demo.pid()) + "\n") != std::string::npos) id = candidate;
  }
  auto props = run_command("xprop -id " + id + " _NET_WM_STATE _MOTIF_WM_HINTS _NET_WM_WINDOW_OPACITY 2>&1");
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  // GTK writes undecorated as Motif hints with no decorations: flags 0x2, decorations 0.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  auto depth = run_command("xwininfo -id " + id + " 2>&1");
  EXPECT_NE(depth.find("Depth: 32"), std::string::npos) << "transparent windows use the RGBA visual\n" << depth;
  demo.send("exit 0");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellGui, EveryInvokeSettlesExactlyOnce) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  struct Case { std::string key, promise; json want; };
  // The expected values are compared whole, error text included. A plugin command without a grant
  // fails with the window named, while a plain unknown name gets the unknown command error, so the
  // two refusals are told apart. The scale factor may arrive as the integer 1, since JSON numbers
  // compare by value here.
  const Case cases[] = {
      {"echo", "__SONAVOX__.invoke('echo', {n: 1, s: 'é'})", {{"ok", true}, {"value", {{"n", 1}, {"s", "é"}}}}},
      {"fail", "__SONAVOX__.invoke('fail', {message: 'no luck'})", {{"ok", false}, {"error", "no luck"}}},
      {"unknown", "__SONAVOX__.invoke('no_such_command')", {{"ok", false}, {"error", "unknown command: no_such_command"}}},
      {"refused", "__SONAVOX__.invoke('plugin:updater|check')",
       {{"ok", false}, {"error", "plugin:updater|check not allowed on window 'hud'"}}},
      {"granted", "__SONAVOX__.window.scaleFactor()", {{"ok", true}, {"value", 1.0}}},
      {"app_version", "__SONAVOX__.invoke('plugin:app|version')", {{"ok", true}, {"value", "0.1.0"}}},
      {"file_url", "__SONAVOX__.opener.openUrl('file:///etc/passwd')",
       {{"ok", false}, {"error", "url not allowed by the opener scope: file:///etc/passwd"}}},
      {"deep_link", "__SONAVOX__.deepLink.getCurrent()", {{"ok", true}, {"value", nullptr}}},
  };
  // One call at a time: the next is sent after the previous report, so a missing answer is pinned
  // to its own key.
  for (const auto& c : cases) {
    demo.send(call_and_report(c.key, c.promise));
    auto got = demo.report(c.key);
    ASSERT_TRUE(got) << c.key << "\n" << demo.transcript();
    EXPECT_EQ(*got, c.want) << c.key;
  }

  // A held call settles only when native code drops it, and then with the dropped-call error.
  demo.send(call_and_report("held", "__SONAVOX__.invoke('hold')"));
  // Has to follow the hold call, so that there is a held call to drop.
  demo.send(call_and_report("dropped", "__SONAVOX__.invoke('drop')"));
  // The two reports may be printed in either order, because the one not asked for yet stays
  // queued.
  auto dropped = demo.report("dropped");
  auto held = demo.report("held");
  ASSERT_TRUE(dropped && held) << demo.transcript();
  EXPECT_EQ(*dropped, (json{{"ok", true}, {"value", 1}}));
  EXPECT_EQ(*held, (json{{"ok", false}, {"error", "command dropped without a reply"}}));

  // Count settlements: a second settlement of any call would show up as an extra report.
  demo.send("eval __SONAVOX__.invoke('report', {done: true})");
  // Waiting for this last report reads everything printed before it into the transcript, which the
  // count below depends on.
  ASSERT_TRUE(demo.report("done"));
  auto transcript = demo.transcript();
  // The quotes belong to the search text: they match the report's property name but not the
  // message "unknown command: no_such_command", where no quote follows the first word.
  for (std::string key : {"\"echo\"", "\"fail\"", "\"held\"", "\"unknown\""}) {
    std::size_t count = 0;
    for (auto at = transcript.find(key); at != std::string::npos; at = transcript.find(key, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << key << "\n" << transcript;
  }
}

TEST(ShellGui, ACompanionWindowIsLimitedToItsGrantsByItsNativeLabel) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  demo.send("open transcript");
  // Claims the first answer, so that the wait after the second "open" sees the refusal of the
  // duplicate label and not this line again.
  ASSERT_EQ(demo.wait_prefix("open transcript"), "open transcript ok") << demo.transcript();
  demo.send("open transcript");
  EXPECT_EQ(demo.wait_prefix("open transcript"), "open transcript window 'transcript' exists");

  // Wait for the companion's page, then call from it.
  auto deadline = Clock::now() + 30s;
  bool ready = false;
  // The companion loads its page on its own schedule, so the request is repeated until an answer
  // comes, as for the hud. The guard makes requests that come too early do nothing.
  while (!ready && Clock::now() < deadline) {
    demo.send("eval-in transcript window.__SONAVOX__ && __SONAVOX__.invoke('report', {companion: __SONAVOX__.window.label})");
    auto label = demo.report("companion", 200ms);
    ready = label.has_value();
    if (ready) {
      EXPECT_EQ(*label, "transcript");
    }
  }
  ASSERT_TRUE(ready) << demo.transcript();

  struct Case { std::string key, promise; bool ok; };
  // The set_position case passes the label 'hud' in its arguments and must still be refused as
  // 'transcript': the caller's window decides, not what the page claims. The listen case also
  // registers the listener that the relay check at the end needs, and echo shows that the demo's
  // own commands work here without a plugin grant.
  const Case cases[] = {
      {"listen", "__SONAVOX__.event.listen('hud://transcript', "
                 "function (e) { __SONAVOX__.invoke('report', {relayed: e}); })", true},
      {"emit", "__SONAVOX__.event.emit('page-to-native', {from: 'transcript'})", true},
      {"hide", "__SONAVOX__.window.hide()", true},
      {"show", "__SONAVOX__.window.show()", true},
      {"app_command", "__SONAVOX__.invoke('echo', {})", true},
      {"set_position", "__SONAVOX__.invoke('plugin:window|set_position', {x: 0, y: 0, label: 'hud'})", false},
      {"drag", "__SONAVOX__.window.startDragging()", false},
      {"open_url", "__SONAVOX__.opener.openUrl('https://example.test/')", false},
  };
  for (const auto& c : cases) {
    // Drops "eval " from the built line, because "eval-in transcript " takes its place and runs
    // the same script in the companion's page.
    demo.send("eval-in transcript " + call_and_report(c.key, c.promise).substr(5));
    auto got = demo.report(c.key);
    ASSERT_TRUE(got) << c.key << "\n" << demo.transcript();
    EXPECT_EQ((*got)["ok"], c.ok) << c.key << ": " << got->dump();
    // A refusal must carry the grant message with this window's label, so a call that fails for
    // another reason does not pass as refused.
    if (!c.ok) {
      EXPECT_NE((*got)["error"].get<std::string>().find("not allowed on window 'transcript'"), std::string::npos)
          << got->dump();
    }
  }
  // Printed when the emit case ran above; the line stayed queued while the later cases were
  // awaited.
  EXPECT_TRUE(demo.wait_prefix(R"(event page-to-native {"from":"transcript"})"));

  // One page's event reaches the other page's listener.
  demo.send("eval __SONAVOX__.event.emit('hud://transcript', {line: 'hello'})");
  auto relayed = demo.report("relayed");
  ASSERT_TRUE(relayed) << demo.transcript();
  EXPECT_EQ(*relayed, (json{{"event", "hud://transcript"}, {"payload", {{"line", "hello"}}}}));
}

TEST(ShellGui, AppEventsTravelBothWays) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  demo.send(call_and_report("listening",
                            "__SONAVOX__.event.listen('native-to-page', e => __SONAVOX__.invoke('report', {got: e}))"));
  // Registration has to be confirmed before the native side emits, or the event could go out while
  // the page has no listener.
  ASSERT_TRUE(demo.report("listening")) << demo.transcript();
  demo.send(R"(emit native-to-page {"n":1,"s":"x"})");
  auto got = demo.report("got");
  ASSERT_TRUE(got) << demo.transcript();
  EXPECT_EQ(*got, (json{{"event", "native-to-page"}, {"payload", {{"n", 1}, {"s", "x"}}}}));

  demo.send("eval __SONAVOX__.event.emit('page-to-native', {from: 'page'})");
  auto native = demo.wait_prefix("event page-to-native ");
  ASSERT_TRUE(native) << demo.transcript();
  // Skips "event page-to-native ", which is 6 + 14 + 1 = 21 characters.
  EXPECT_EQ(json::parse(native->substr(21)), (json{{"from", "page"}}));
}

TEST(ShellGui, LocalStorageSurvivesARestart) {
  Sandbox box;
  {
    // The inner scope ends this run before the second one starts. Both use the same sandbox, so an
    // overlapping second launch would hand itself over to the first and exit instead of reading
    // the storage.
    Demo first(box);
    ASSERT_TRUE(first.wait_page_ready()) << first.transcript();
    first.send("eval localStorage.setItem('hud-speed', 'slow'); __SONAVOX__.invoke('report', {stored: true})");
    ASSERT_TRUE(first.report("stored"));
    // Leaves by a normal exit rather than by the kill in the destructor, so that WebKit gets to
    // finish writing its storage.
    first.send("exit 0");
    ASSERT_EQ(first.wait_exit(), 0) << first.transcript();
  }
  Demo second(box);
  ASSERT_TRUE(second.wait_page_ready()) << second.transcript();
  second.send("eval __SONAVOX__.invoke('report', {speed: localStorage.getItem('hud-speed')})");
  auto speed = second.report("speed");
  ASSERT_TRUE(speed) << second.transcript();
  EXPECT_EQ(*speed, "slow");
}

TEST(ShellGui, SigtermEndsThroughTheRunEventHandlerWithCodeZero) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  ::kill(demo.pid(), SIGTERM);
  // The printed line shows that the signal became an ordinary exit request. Under the default
  // action for SIGTERM the process would die without this line and without an exit code.
  EXPECT_TRUE(demo.wait_prefix("run-event exit_requested")) << demo.transcript();
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellGui, RestartRunsTheProgramAgainInTheSameProcessAndKeepsTheUpdaterSlot) {
  Sandbox box;
  Demo demo(box);
  ASSERT_TRUE(demo.wait_page_ready()) << demo.transcript();
  // Claims the first setup line, so the later wait for the same text can be met only by a second
  // setup after the restart.
  ASSERT_TRUE(demo.wait_prefix("setup " + std::to_string(demo.pid()))) << demo.transcript();
  demo.send("updater");
  auto updater = demo.wait_prefix("updater ");
  ASSERT_TRUE(updater) << demo.transcript();
  auto slot = json::parse(updater->substr(8));
  ASSERT_TRUE(slot.is_object()) << *updater;
  EXPECT_EQ(slot["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(slot["endpoints"][0].get<std::string>().starts_with("https://"));

  demo.send("restart");
  EXPECT_TRUE(demo.wait_prefix("run-event exit_requested")) << demo.transcript();
  auto again = demo.wait_prefix("setup " + std::to_string(demo.pid()));
  // The same pid means that the process image was replaced rather than a child started. The pipes
  // carry over too, so this Demo object can keep sending commands and reading answers.
  ASSERT_TRUE(again) << "the restarted program keeps the pid\n" << demo.transcript();
  EXPECT_TRUE(demo.wait_page_ready()) << demo.transcript();
  demo.send("exit 0");
  EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(ShellGui, SecondLaunchHandsOverItsArgumentsAndDeepLinks) {
  Sandbox box;
  Demo first(box, {"sonavox://auth-callback?code=first"});
  ASSERT_TRUE(first.wait_page_ready()) << first.transcript();
  // URLs of the first launch reach the listeners registered at setup.
  auto initial = first.wait_prefix("event deep-link ");
  ASSERT_TRUE(initial) << first.transcript();
  // Skips "event deep-link ", which is 16 characters. The payload is an array, since one launch
  // may bring several links.
  EXPECT_EQ(json::parse(initial->substr(16)), json::array({"sonavox://auth-callback?code=first"}));

  // It shares the sandbox and with it the runtime folder, so it finds the first instance's socket
  // and passes its arguments on instead of starting its own window.
  Demo second(box, {"--flag", "sonavox://auth-callback?code=abc&state=xyz"});
  EXPECT_EQ(second.wait_exit(), 0) << "the second launch ends after handing over";
  auto handed = first.wait_prefix("second-launch ");
  ASSERT_TRUE(handed) << first.transcript();
  // The closing bracket pins these two as the last arguments, while whatever stands before them in
  // the list is left open. The plain flag is handed over here but must not appear among the deep
  // links below.
  EXPECT_NE(handed->find(R"("--flag","sonavox://auth-callback?code=abc&state=xyz"])"), std::string::npos) << *handed;
  auto link = first.wait_prefix("event deep-link ");
  ASSERT_TRUE(link) << first.transcript();
  EXPECT_EQ(json::parse(link->substr(16)), json::array({"sonavox://auth-callback?code=abc&state=xyz"}));
  first.send(call_and_report("current", "__SONAVOX__.deepLink.getCurrent()"));
  auto current = first.report("current");
  ASSERT_TRUE(current);
  // After the hand-over the current links are those of the latest launch; the link of the first
  // launch is no longer returned.
  EXPECT_EQ((*current)["value"], json::array({"sonavox://auth-callback?code=abc&state=xyz"}));
}

// The running demo's single-instance socket, which any program of this user may connect to.
fs::path instance_socket(const Sandbox& box) { return box.root / "run/sonavox/com.sonavox.app.sock"; }

// Returns a connected descriptor that the caller must close, or -1 if the connection fails, in
// which case nothing is left open.
int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit into sun_path, 108 bytes on Linux. Copying one byte less into the zeroed
  // struct keeps the terminator in place.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes one hand-over frame straight to the socket and waits (bounded) for the acknowledgement.
bool send_raw_handover(const Sandbox& box, const shell::Handover& handover) {
  int fd = connect_to(instance_socket(box));
  if (fd < 0) return false;
  auto payload = shell::encode_handover(handover);
  // A frame is a 4-byte length followed by the payload, so a payload of 300 bytes starts with the
  // bytes 2c 01 00 00.
  auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame(reinterpret_cast<const char*>(&size), 4);  // little-endian on this machine
  frame += payload;
  // With MSG_NOSIGNAL a connection closed by the other side gives an error here instead of a
  // SIGPIPE that would end the test program.
  bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  pollfd p{fd, POLLIN, 0};
  char ack = 0;
  // The steps stop at the first failure: nothing is awaited after a partial send, and the read
  // happens only once poll has seen something. A close by the peer makes the read return 0, which
  // counts as no acknowledgement, as does any byte other than 'k'.
  bool acked = sent && ::poll(&p, 1, 15'000) == 1 && ::read(fd, &ack, 1) == 1 && ack == 'k';
  ::close(fd);
  return acked;
}

TEST(ShellGui, HandedOverLinksCannotForgeLogLines) {
  Sandbox box;
  Demo first(box, {}, Demo::Stderr::pipe);
  ASSERT_TRUE(first.wait_page_ready()) << first.transcript();
  // Through a second launch (a program's arguments hold no NUL) and through a raw frame (which can).
  Demo second(box, {"sonavox://auth-callback/\n[auth] FAKE-LINE-FROM-PATH?code=SECRET",
                    "sonavox://auth-callback?\r\n[auth] FAKE-LINE-FROM-KEY=1&code=SECRET",
                    "sonavox://auth-callback/\xff\xfe?code=SECRET\xc3"});
  EXPECT_EQ(second.wait_exit(), 0);
  const char raw[] = "sonavox://x\0\n[auth] FAKE-LINE-FROM-FRAME?code=SECRET";
  const std::string framed(raw, sizeof raw - 1);
  ASSERT_TRUE(send_raw_handover(box, {{"Sonavox", framed}, "/"}));

  // Three links from the second launch and one from the raw frame make four log lines. Waiting for
  // all of them also brings them into the transcript that is examined next.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(first.wait_err_prefix("[deep-link] opened with ")) << first.err_transcript();
  std::istringstream lines(first.err_transcript());
  // Splitting at newlines is what exposes a forgery: a line break that survived from a link would
  // make the text after it a line of its own, starting with "[auth] FAKE".
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[auth] FAKE")) << "a forged line: " << line;
    // Applies to each line of stderr, so the code must not leak through some other message either.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // The character check is limited to the deep-link log, since other output on stderr, such as
    // messages from libraries, may hold any bytes.
    if (!line.starts_with("[deep-link]")) continue;
    // Bytes from 0x80 up fail whether char is signed or not: 0xff is -1 or 255, and neither lies
    // in the printable range.
    for (char c : line) EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " in " << line;
  }
}

TEST(ShellGui, ASecondLaunchThatCannotHandOverEndsInsteadOfRunningBesideTheFirst) {
  Sandbox box;
  Demo first(box);
  ASSERT_TRUE(first.wait_page_ready()) << first.transcript();
  // More than a hand-over carries: the first instance would refuse it.
  std::vector<std::string> links;
  // Nine links of 120,000 characters come to over a million together. They are split up because
  // Linux limits a single argument to 128 KiB with 4 KiB pages, and one long link would stop the
  // program from starting at all.
  for (int i = 0; i < 9; ++i) links.push_back("sonavox://auth-callback?code=" + std::string(120'000, 'a'));
  Demo second(box, links, Demo::Stderr::pipe);
  // The code differs from the 0 of a launch that was taken, so whoever started the program can
  // tell the two apart.
  EXPECT_EQ(second.wait_exit(15s), 101) << "the second launch kept running beside the first";
  auto error = second.wait_err_prefix("shell-demo: ", 1s);
  ASSERT_TRUE(error) << second.err_transcript();
  EXPECT_NE(error->find("another instance is running and did not take this launch: its arguments are too large"),
            std::string::npos)
      << *error;
  EXPECT_FALSE(second.wait_prefix("setup ", 100ms)) << "it set up an app of its own";
  // The first runs on and still takes a launch it can.
  Demo third(box, {"sonavox://auth-callback?code=small"});
  EXPECT_EQ(third.wait_exit(), 0);
  // The refused launch printed no such line if the hand-over failed as it should, so this one
  // comes from the small third launch.
  EXPECT_TRUE(first.wait_prefix("second-launch ")) << first.transcript();
}

TEST(ShellGui, SilentPeersOnTheInstanceSocketNeitherStallTheAppNorHoldUpALaunch) {
  Sandbox box;
  Demo first(box);
  ASSERT_TRUE(first.wait_page_ready()) << first.transcript();
  // Forty programs connect and say nothing. Each may hold its connection for the whole read limit;
  // served one after another on the main thread they would add up to many seconds.
  auto started = Clock::now();
  std::vector<int> silent;
  // Connecting to a Unix stream socket blocks while the listener's queue is full, so the time for
  // forty connections shows whether the first instance keeps accepting them. The descriptors stay
  // open, which keeps all these peers waiting during the checks below.
  for (int i = 0; i < 40; ++i) silent.push_back(connect_to(instance_socket(box)));
  auto connected = Clock::now() - started;
  EXPECT_LT(connected, 4s) << "the first instance let silent peers queue up";
  EXPECT_EQ(std::count(silent.begin(), silent.end(), -1), 0);

  // The main thread answers at once while they wait, and a real launch still gets through.
  auto asked = Clock::now();
  first.send("window hud");
  ASSERT_TRUE(first.wait_prefix("window ")) << first.transcript();
  // Measures the round trip through stdin, the main thread and stdout while the silent peers are
  // still connected.
  EXPECT_LT(Clock::now() - asked, 2s);
  Demo second(box, {"sonavox://auth-callback?code=abc"});
  EXPECT_EQ(second.wait_exit(), 0) << "the second launch was not taken";
  auto handed = first.wait_prefix("second-launch ");
  ASSERT_TRUE(handed) << first.transcript();
  EXPECT_NE(handed->find("sonavox://auth-callback?code=abc"), std::string::npos) << *handed;
  // They are released only after the real launch got through; closing them sooner would remove the
  // load that the test is about.
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

}  // namespace
