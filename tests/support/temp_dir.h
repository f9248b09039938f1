// The scratch directory of every test that touches files, removed with its
// contents; and reading and writing whole files by path.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qordep::test {

class TempDir {
public:
    // <TMPDIR or /tmp>/<prefix>-XXXXXX.
    explicit TempDir(const std::string& prefix = "qordep-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        path_ = tmpl + "/";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, ending in "/".
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

    std::string write(const std::string& name, const std::string& bytes) const;
    std::string mkdir(const std::string& name) const {
        std::string p = path_ + name;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string path_;
};

// Runs the enclosed code in another working directory.
class ChangeDir {
public:
    explicit ChangeDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ChangeDir() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

// The whole file; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with these bytes.
inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + name;
    spit(p, bytes);
    return p;
}

}  // namespace qordep::test
