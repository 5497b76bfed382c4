// Feeds arbitrary bytes as a tar archive to TarExtract: listing (mode 0), finding the end
// (mode 2) and extracting (mode 1) into a fresh temporary directory per input, removed
// afterwards. Whatever the bytes say, extraction may create nothing beside its target.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Handles.h"
#include "commlib/ls_tar.h"

namespace {

void Quiet(const char*, ...) {}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

void RemoveTree(const std::string& dir) {
  ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Aborts when the sandbox holds anything but the archive and the target directory.
void CheckSandbox(const std::string& root) {
  tak::UniqueDir dir(::opendir(root.c_str()));
  if (!dir) std::abort();
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
        std::strcmp(name, "in.tar") != 0 && std::strcmp(name, "target") != 0) {
      std::fprintf(stderr, "extraction wrote %s beside its target\n", name);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = [] {
    tak::TarInit(nullptr, nullptr, 1, Quiet);
    return true;
  }();
  (void)initialised;
  char pattern[] = "/tmp/ls_tar_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string root = pattern;
  const std::string archive = root + "/in.tar";
  const std::string target = root + "/target";
  {
    tak::UniqueFd fd(tak::OpenFd(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd.valid() || !tak::WriteAll(fd.get(), data, size)) std::abort();
  }
  tak::TarExtract(archive.c_str(), tak::TAR_LIST, nullptr);
  tak::TarExtract(archive.c_str(), tak::TAR_FIND_END, nullptr);
  tak::TarExtract(archive.c_str(), tak::TAR_EXTRACT, target.c_str());
  CheckSandbox(root);
  RemoveTree(root);
  return 0;
}
