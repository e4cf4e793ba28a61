// Where a test binary's testdata folder is. The build writes its path into
// testdata.path beside the binary, so no object carries an absolute path and
// ccache reuses test objects in every clone of the project.
#include <fstream>
#include <string>
#include <unistd.h>

const char* postern_testdata_dir() {
  static const std::string dir = [] {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    std::ifstream in(exe.substr(0, exe.rfind('/') + 1) + "testdata.path");
    std::string path;
    std::getline(in, path);
    return path;
  }();
  return dir.c_str();
}
