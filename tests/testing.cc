#include "testing.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fail.h"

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
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace vorn
