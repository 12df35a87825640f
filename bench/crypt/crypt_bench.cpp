// Crypt manager throughput on 16 KiB blocks, one thread.
//
//   BM_Digest/<id>       md5 (2), sha1 (3), sha256 (4), sha512 (5) of one block
//   BM_Cipher/<digest>   AES-256-CTR of one block, without (0) and with (1) the HMAC-SHA1 in front
//
// Each reports vs_openssl: its rate over "openssl speed -evp <algorithm>" on blocks of the same
// size, run on this machine during this run (with the digest: the rate of AES-256-CTR and SHA-1
// one after the other). Without the openssl command the ratio is left out.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corelib/crypt/crypt_manager.h"
#include "corelib/crypt/key.h"

namespace {

constexpr uint32_t kBlock = 16384;

// Bytes per second that "openssl speed" reports for the algorithm on kBlock-byte blocks; 0 when
// the command cannot be run.
double openssl_rate(const std::string& algorithm) {
    static std::map<std::string, double> rates;
    if (auto it = rates.find(algorithm); it != rates.end()) return it->second;
    int fds[2];
    double rate = 0;
    if (::pipe(fds) == 0) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::freopen("/dev/null", "w", stderr);
            const std::string bytes = std::to_string(kBlock);
            ::execlp("openssl", "openssl", "speed", "-mr", "-seconds", "1", "-bytes", bytes.c_str(), "-evp",
                     algorithm.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<size_t>(n));
        ::close(fds[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        // "+F:<n>:<name>:<bytes per second>"
        const size_t line = out.find("+F:");
        if (line != std::string::npos) {
            const size_t colon = out.rfind(':', out.find('\n', line));
            if (colon != std::string::npos && colon > line) rate = std::atof(out.c_str() + colon + 1);
        }
    }
    rates[algorithm] = rate;
    return rate;
}

void report(benchmark::State& state, double seconds, double bound) {
    const double bytes = static_cast<double>(state.iterations()) * kBlock;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (seconds > 0 && bound > 0) state.counters["vs_openssl"] = bytes / seconds / bound;
}

const char* openssl_name(int32_t id) {
    switch (id) {
        case zr::crypt::HASH_MD5:
            return "md5";
        case zr::crypt::HASH_SHA1:
            return "sha1";
        case zr::crypt::HASH_SHA256:
            return "sha256";
        default:
            return "sha512";
    }
}

void BM_Digest(benchmark::State& state) {
    const auto id = static_cast<int32_t>(state.range(0));
    const double bound = openssl_rate(openssl_name(id));
    std::vector<uint8_t> block(kBlock, 0x5a);
    auto& cm = zr::crypt::CryptManager::instance();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(cm.hash(block.data(), kBlock, id));
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bound);
}
BENCHMARK(BM_Digest)->Arg(2)->Arg(3)->Arg(4)->Arg(5);

void BM_Cipher(benchmark::State& state) {
    const bool digest = state.range(0) != 0;
    const double aes = openssl_rate("aes-256-ctr");
    const double sha1 = digest ? openssl_rate("sha1") : 0;
    const double bound = digest ? (aes > 0 && sha1 > 0 ? 1 / (1 / aes + 1 / sha1) : 0) : aes;
    zr::crypt::Key key("bench password", "");
    key.updateIV(std::string("bench"));
    std::vector<uint8_t> block(kBlock, 0x5a);
    zr::io::Buffer out(kBlock + 64);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!zr::crypt::cipherEncrypt(key, block.data(), kBlock, out, digest))
            state.SkipWithError("cipher failed");
        benchmark::ClobberMemory();
    }
    report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bound);
}
BENCHMARK(BM_Cipher)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
