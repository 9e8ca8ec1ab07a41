/*
 * Supplies the updater tests with real inputs instead of mocks. Keys and signatures come from
 * running minisign, and the tar_ helpers fill TarEntry values that write_tar puts into an archive
 * without checking them. UpdateServer answers on a thread of its own: a test registers answers by
 * path, lets its client connect to origin(), then reads back what was requested. A mutex guards
 * the answers and the request list that the two threads share. Failures to set up a key,
 * signature, archive file or listening socket throw, so they are not mistaken for a result of the
 * code under test.
 */
#pragma once
// Fixtures of the updater tests: a loopback HTTP server with scripted answers, minisign key pairs
// made by Debian's minisign at test time, tar archives written with libarchive (including the
// hostile entries a real tar tool refuses to write), and a snapshot of a folder tree.

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace update_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Encodes with the standard alphabet and '=' padding. Three bytes make 24 bits, read out as four
// 6-bit indexes from the top; "hello" is one full group and a tail of two bytes, giving
// "aGVsbG8=".
inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for binary input such as raw signatures: where char is signed, a byte of
    // 0x80 or more would otherwise extend its sign over the other bytes.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    // One byte left over fills two characters, the second padded with zero bits: "a" becomes
    // "YQ==".
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over are 16 bits, which take three characters, so the loop stops at shift 6.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    for (int k = 18; k >= 6; k -= 6) out += kAlphabet[(v >> k) & 63];
    out += '=';
  }
  return out;
}

// A minisign key pair without a password, made in its own folder.
class KeyPair {
 public:
  KeyPair() {
    // The program gets only this PATH as its environment, so the developer's own settings cannot
    // influence the key. -W makes the key without a password, so nothing has to be typed.
    auto r = test_support::run_program("/usr/bin/minisign", {"-G", "-W", "-p", pub().string(), "-s", key().string()},
                                       {"PATH=/usr/bin:/bin"}, test_support::EnvMode::exact, 20s);
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.err);
  }
  fs::path pub() const { return m_dir / "key.pub"; }
  fs::path key() const { return m_dir / "key.sec"; }
  // The app configuration's form of the public key.
  std::string config_key() const { return base64(test_support::read_file(pub())); }
  // The signature file of `file`, prehashed (minisign's default) or in the legacy form.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = "update") const {
    // Each call uses this same path, so the text is returned rather than the path; signatures from
    // earlier calls stay usable.
    auto sig = m_dir / "out.minisig";
    std::vector<std::string> args{"-S", "-s", key().string(), "-m", file.string(), "-x", sig.string(), "-t", comment};
    // The flag goes right after "-S", ahead of the options that take values, so it cannot separate
    // an option from its value.
    if (legacy) args.insert(args.begin() + 1, "-l");
    auto r = test_support::run_program("/usr/bin/minisign", args, {"PATH=/usr/bin:/bin"}, test_support::EnvMode::exact,
                                       20s);
    if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return test_support::read_file(sig);
  }

 private:
  test_support::TempDir m_dir;
};

// One archive member as the test wants it. Nothing checks the name or link target, so "../evil" or
// "/etc" can be given on purpose.
struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string name;
  Kind kind = Kind::file;
  // Ignored by write_tar for folders and fifos.
  std::string data;  // content, or the link target
  int mode = 0644;
};

inline TarEntry tar_file(std::string name, std::string data, int mode = 0644) {
  return {std::move(name), TarEntry::Kind::file, std::move(data), mode};
}
inline TarEntry tar_folder(std::string name) { return {std::move(name), TarEntry::Kind::folder, "", 0755}; }
inline TarEntry tar_symlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Kind::symlink, std::move(target), 0777};
}
inline TarEntry tar_hardlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Kind::hardlink, std::move(target), 0644};
}

// A gzip-compressed pax archive of exactly these entries, names written as given.
inline void write_tar(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("open tar");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time keeps the clock out of the archive's entries.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs to the entry's header, so it must be set before archive_write_header;
        // content beyond it would not be stored.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link is a regular file entry that carries a target and no content, which is why
        // data is written for Kind::file alone.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::file) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes out the end of the archive and the compressed stream; the file is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
}

// Every path under `root` with its kind, permission bits and content or link target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, the same as an empty folder.
  if (!fs::exists(root)) return out;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself rather than its target, so links show up as links and a
    // dangling one causes no trouble.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The number is the whole mode in decimal, file type included: a regular file with mode 0644
    // and content "data" is recorded as "33188 data".
    std::string what = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
    else if (S_ISREG(st.st_mode)) what += " " + test_support::read_file(entry.path());
    // Paths relative to the root let snapshots of trees in different places be compared, and the
    // map makes the order of the directory walk irrelevant.
    out[entry.path().lexically_relative(root).string()] = what;
  }
  return out;
}

// A plain HTTP/1.1 server on 127.0.0.1 with one answer per path; every connection is closed after
// its answer. Records the paths it was asked for.
class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
    // When set, the answer waits (at most 60 s) until the gate opens.
    std::shared_ptr<std::atomic<bool>> gate;
  };

  // The port is left at 0, so the system picks a free one and getsockname reads it back; test runs
  // side by side do not collide.
  UpdateServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("update server: cannot listen");
    m_port = ntohs(addr.sin_port);
    // Started last, in the body: by now the socket and port are set, and the members declared
    // after m_thread, which serve() uses, have been constructed.
    m_thread = std::thread([this] { serve(); });
  }
  ~UpdateServer() {
    // The order matters. The flag is set first so that serve() returns once shutdown wakes its
    // accept, and it also ends a wait on a gate. The socket is closed only after the join, so the
    // thread never uses a descriptor number that has been given to something else.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return m_port; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(m_port);
  }

  // Replaces an earlier answer for the path. A request already being handled keeps the copy it
  // took.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(a);
  }
  // Forgets the recorded requests as well as the answers; until new ones are set, each path gets
  // the 404.
  void clear() {
    std::lock_guard lock(m_mutex);
    m_answers.clear();
    m_requests.clear();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  // Connections are handled one at a time, so an answer held by its gate also holds up the clients
  // behind it.
  void serve() {
    while (!m_stop) {
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (m_stop) return;
        continue;
      }
      // Without a limit, a client that connects and stays silent would block this thread, and with
      // it the destructor's join.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string request;
    char buf[4096];
    // Searches the whole text so far, since the blank line that ends the headers may be split
    // between two reads. If the client closes or falls silent before it, the connection ends with
    // no answer and no record.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto first = request.substr(0, request.find("\r\n"));
    // Takes the text between the first two spaces: "GET /a HTTP/1.1" gives "/a". A query string
    // stays part of the path and must be part of the key given to answer().
    auto path = first.substr(first.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    // Stands for paths with no registered answer; it has no gate, so it is sent at once.
    Answer a{404, "not here", ""};
    {
      // The lock covers only the record and the copy. Holding it through the gate wait would block
      // the test in answer(), clear() and requests().
      std::lock_guard lock(m_mutex);
      m_requests.push_back(path);
      if (auto it = m_answers.find(path); it != m_answers.end()) a = it->second;
    }
    // 6000 rounds of 10 ms make up the 60 s; after that the answer is sent even though the gate is
    // still closed.
    for (int waited = 0; a.gate && !*a.gate && !m_stop && waited < 6000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                       " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    auto reply = head + "\r\n" + a.body;
    for (std::size_t sent = 0; sent < reply.size();) {
      // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int m_fd = -1;
  int m_port = 0;
  // Atomic because the destructor sets it while the server thread reads it without the mutex.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  // Guards m_answers and m_requests; mutable so that the const requests() can lock it.
  mutable std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
  std::vector<std::string> m_requests;
};

}  // namespace update_test
