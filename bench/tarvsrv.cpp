// ostterm against tarvsrv, both real programs, over linesim at 115200 bit/s:
// 1 MB of random data sent with TRANSMIT and fetched with RECEIVE on a clean
// line, with 50 ms latency and with bit errors. Efficiency is the effective
// rate ostterm reports over the line's rate. Run from the build folder's bin/.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a transfer that left no file fails the
// comparison with the data sent.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Row {
    const char* name;
    // Extra linesim options, put into the shell script without quotes so that they split into
    // words; an empty string adds none.
    const char* cable;
};

// The effective rates of the two transfers (bit/s), or -1 for one that failed.
std::vector<double> run(const fs::path& bin, const Row& r) {
    char tmpl[] = "/tmp/ost-benchtarvo-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "cable");
    // The fixed seed gives each line condition the same bytes, so the rows can be compared with
    // each other.
    std::mt19937 g(1);
    std::string data(1 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(g());
    std::ofstream(dir / "up.bin", std::ios::binary) << data;
    // The same data goes both ways under two names: up.bin should arrive in root and down.bin in
    // dir, so neither copy overwrites its source.
    std::ofstream(dir / "root" / "down.bin", std::ios::binary) << data;
    fs::copy_file(bin.parent_path() / "lib" / "ostrale.unq", dir / "ostrale.unq");
    std::ofstream(dir / "t.ogo") << "link " << (dir / "cable" / "a").string() << "\n"
                                 << "until \".\" 15\ntransmit up.bin\nreceive down.bin\nrelease\n"
                                 << "say \"kiltrv^M\"\nsleep 1\nquit\n";
    // linesim is background job 1 and tarvsrv job 2, so "wait %2" lets the server finish before
    // the line is killed. Descriptor 3 comes from a sleeping process, which gives ostterm an input
    // that stays open without delivering anything.
    std::ofstream(dir / "run.sh")
        << "cd '" << dir.string() << "'\n"
        << "'" << (bin / "linesim").string() << "' --dir cable --quiet --rate 115200 " << r.cable << " > /dev/null &\nls=$!\n"
        << "while [ ! -e cable/ready ]; do sleep 0.05; done\n"
        << "(cd root && exec '" << (bin / "tarvsrv").string() << "' -p ../cable/b < /dev/null > ../server.log 2>&1) &\n"
        << "exec 3< <(exec sleep 600 2>/dev/null)\nsleeper=$!\n"
        << "OSTRALE='" << dir.string() << "' SKWCTL_TTY=1 OSTRALE_SETTINGS_WAIT=0 '" << (bin / "ostterm").string()
        << "' -t t <&3 > out.txt 2>&1\nkill $sleeper\nwait %2\nkill $ls\n";
    // Named explicitly because the script uses process substitution, which a plain sh may not
    // have.
    std::system(("bash '" + (dir / "run.sh").string() + "'").c_str());
    const std::string out = slurp(dir / "out.txt");
    std::vector<double> rates;
    const std::regex rate("Elapsed time was [0-9:]+, effective transfer rate was ([0-9]+) bps");
    // Rates are collected in output order, so index 0 is TRANSMIT and 1 RECEIVE, as t.ogo runs
    // them.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), rate); it != std::sregex_iterator(); ++it)
        rates.push_back(std::stod((*it)[1]));
    // Fills absent results with -1 and drops any beyond two.
    rates.resize(2, -1);
    // A reported rate counts only if the file arrived byte for byte.
    if (slurp(dir / "root" / "up.bin") != data) rates[0] = -1;
    if (slurp(dir / "down.bin") != data) rates[1] = -1;
    fs::remove_all(dir);
    return rates;
}

}  // namespace

int main(int, char** argv) {
    // The kernel's link names the real executable even when it was started through PATH or a
    // symbolic link, where argv[0] may not lead to its folder.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    (void)argv;
    const Row rows[] = {
        {"clean", ""},
        {"50 ms latency", "--latency 50"},
        {"BER 1e-6", "--ber 1e-6 --seed 3"},
        {"BER 1e-5", "--ber 1e-5 --seed 3"},
    };
    std::printf("ostterm <-> tarvsrv over linesim, 1 MB random at 115200 bit/s\n");
    std::printf("%-16s %10s %10s\n", "line", "TRANSMIT", "RECEIVE");
    for (const Row& r : rows) {
        const std::vector<double> rates = run(bin, r);
        // Turns a rate into a share of the line rate: 109440 bit/s gives 95.0 %.
        auto cell = [](double bps) {
            char b[32];
            if (bps < 0) std::snprintf(b, sizeof b, "failed");
            else std::snprintf(b, sizeof b, "%.1f %%", 100.0 * bps / 115200.0);
            return std::string(b);
        };
        std::printf("%-16s %10s %10s\n", r.name, cell(rates[0]).c_str(), cell(rates[1]).c_str());
        // Each transfer carries 8388608 data bits, about 73 s at full line rate, so finished rows
        // are shown at once.
        std::fflush(stdout);
    }
    return 0;
}
