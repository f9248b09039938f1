// A scratch directory for file-system tests, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qordep::test {

// Owns the directory from construction to destruction. Copying is deleted because the first copy
// destroyed would remove the files under the other.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qordep-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl + "/";
    }
    ~TempDir() {
        // With an error code remove_all reports a failed removal there instead of throwing, which
        // would end the program from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, ending in "/".
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = path_ + name;
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // out before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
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
    // The old directory is saved before the body changes it. The working directory belongs to the
    // whole process, so other threads see the change too.
    explicit ChangeDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ChangeDir() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

// A file that can't be opened reads as an empty string, just like an empty one.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qordep::test
