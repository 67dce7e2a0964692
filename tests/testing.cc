/*
 * Builds test input such as keys, archives, release text and signed manifests, and runs programs
 * while collecting what they print. signedmanifest signs a payload with the fixture key and hands
 * both to envelope for the JSON text. startprog sends a child's output to two files named in its
 * Child; finish waits, reads and deletes them, so a Child goes to finish once, and runprog does
 * both steps. Several helpers report failure by a special value, such as an empty string,
 * "<missing>" or a process id of -1.
 */
#include "testing.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fail.h"
#include "files.h"

namespace vorn {

std::string panicof(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.Message;
  }
  return "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written before
  // chmod, which then sets the exact mode whatever the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace vorn

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base64.h"
#include "crypto.h"
#include "json.h"

extern char** environ;

namespace vorn {

std::string testkey() { return slurp(std::string(VORN_TESTDATA) + "/test-key.pem"); }

std::string testpub() {
  std::string text = slurp(std::string(VORN_TESTDATA) + "/test-key.pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<WeakKey> weakkeys() {
  std::vector<WeakKey> out;
  std::istringstream in(slurp(std::string(VORN_TESTDATA) + "/weak-keys.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    out.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return out;
}

std::string sha256hex(std::string_view data) {
  TempDir dir;
  std::string path = dir.Path + "/data";
  spit(path, std::string(data));
  File f;
  std::uint64_t n = 0;
  std::string digest;
  // A true result means failure, so sha256 runs only on a file that was opened.
  if (open(path, &f) || sha256(f, &n, &digest)) return "";
  return digest;
}

bool execfailuresseen() {
  // The static is initialized by the lambda, so the probe is started once and later calls reuse
  // its answer.
  static const bool seen = [] {
    char path[] = "/nonexistent/vorn-probe";
    char* argv[] = {path, nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return true;
    int status;
    ::waitpid(pid, &status, 0);
    return false;
  }();
  return seen;
}

std::string asarbytes(const std::string& json, const std::string& data) {
  auto le32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // Pads the header text to a multiple of 4. For 10 bytes of json, pad is 2 and header is 8 + 10 +
  // 2 = 20, so the four words are 4, 20, 16 and 10: 20 counts the bytes from the third word up to
  // data, 16 those from the fourth, and data starts at byte 28.
  const std::string pad((4 - json.size() % 4) % 4, '\0');
  const auto header = static_cast<std::uint32_t>(8 + json.size() + pad.size());
  return le32(4) + le32(header) + le32(header - 4) + le32(static_cast<std::uint32_t>(json.size())) +
         json + pad + data;
}

std::string asarpackage(const std::string& text) {
  return asarbytes(
      R"({"files":{"package.json":{"size":)" + std::to_string(text.size()) + R"(,"offset":"0"}}})",
      text);
}

std::string releasetext(std::string_view version, std::int64_t size, std::string_view sha256,
                        std::string_view platform) {
  return "{\"Version\":" + quote(version) + ",\"Files\":{" + quote(platform) +
         ":{\"Size\":" + std::to_string(size) + ",\"SHA256\":" + quote(sha256) + "}}}";
}

std::string envelope(std::string_view payload, std::string_view signature) {
  return "{\"Payload\":" + quote(payload) + ",\"Signature\":" + quote(base64(signature)) + "}";
}

std::string signedmanifest(std::string_view payload) {
  Key key;
  std::string sig;
  // The signature covers payload as given, before envelope quotes it. If either step fails the
  // result is "".
  if (parsepem(testkey(), &key) || sign(key, payload, &sig)) return "";
  return envelope(payload, sig);
}

Child startprog(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& cwd) {
  static int serial = 0;
  Child c;
  // The process id and the serial keep the output files of parallel test processes and of
  // successive children apart.
  std::string stem = std::filesystem::temp_directory_path() /
                     ("vorn-child-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  c.Out = stem + ".out";
  c.Err = stem + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, c.Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&c.Pid, args[0], &fa, nullptr, args.data(),
                  env.empty() ? environ : envp.data()) != 0)
    c.Pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

Ran finish(const Child& c) {
  Ran ran;
  // A child that never started has no process to wait for and leaves the default Status of -1.
  if (c.Pid < 0) return ran;
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would stay 0 and read as a normal
  // exit.
  while (::waitpid(c.Pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.Out = slurp(c.Out);
  ran.Err = slurp(c.Err);
  ::unlink(c.Out.c_str());
  ::unlink(c.Err.c_str());
  return ran;
}

Ran runprog(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& cwd) {
  return finish(startprog(argv, env, cwd));
}

}  // namespace vorn
