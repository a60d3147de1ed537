#pragma once
// Test support: hands bytes to a Python check script (run with the
// project's .venv interpreter) and returns what it printed.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::test_support {

// A temporary directory removed with its contents on destruction.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path path_;
};

struct PythonRun {
    int exit_code = -1;
    std::string out;  // stdout; stderr follows it when the run failed
};

// Runs `script` (a path under the source tree) with `args` under the
// project's Python. Arguments are test-controlled paths, quoted for the shell.
inline PythonRun run_python(const std::string& script, const std::vector<std::string>& args,
                            const TempDir& dir) {
    const auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string cmd = quote(TAVRO_PYTHON) + " " + quote(script);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " 2>" + quote((dir.path() / "stderr.txt").string());
    PythonRun run;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    const int status = ::pclose(p);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.exit_code != 0) run.out += "\n[stderr]\n" + dir.read("stderr.txt");
    return run;
}

}  // namespace tavro::test_support
