#include "tools/kovsim/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kovsim {

namespace {

// The file a path names, for telling two options apart: its device and
// inode when it is there, else its folder's and its name.
std::string identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "";  // a device such as /dev/null takes any number of writers
        return "f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) return "p" + path;
    return "d" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + path.substr(slash + 1);
}

}  // namespace

void CheckOutputFiles(const std::vector<OutputFile>& outputs) {
    std::vector<std::string> ids;
    std::vector<const OutputFile*> named;
    for (const OutputFile& o : outputs) {
        if (o.path.empty()) continue;
        const std::string id = identity(o.path);
        // Opened for writing as it will be, without cutting what is there.
        int fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        const bool created = fd >= 0;
        if (!created && errno == EEXIST) fd = ::open(o.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            throw std::runtime_error(o.option + ": cannot write " + o.path + " (" + std::strerror(errno) + ")");
        ::close(fd);
        if (created) ::unlink(o.path.c_str());
        if (id.empty()) continue;
        ids.push_back(id);
        named.push_back(&o);
        for (size_t j = 0; j + 1 < ids.size(); ++j)
            if (ids[j] == id)
                throw std::runtime_error(named[j]->option + " and " + o.option + " name the same file " + o.path);
    }
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace kovsim
