// The installer's heavy work beside outside peers, each peer a library called
// in this process (a program's start-up is no part of the work compared):
// - SHA-256 of a large package (goal: at least 0.9x the peer, a few MiB of
//   RSS) and MD5, beside OpenSSL's EVP digests over the file read in 64 KiB
//   blocks (what `openssl dgst` does; sha256sum and md5sum are programs);
// - an LZMA2 7z package beside libarchive extracting it to disk alone (7-Zip
//   has no library; goal: at least 0.8x) and a CAB beside libmspack's
//   decompressor extracting it alone (what cabextract runs);
// - writing 2,000 files with and without the install journal (goal: at most 1.5x).
// Files live in $TMPDIR (default /tmp) and are made on first use. Wall time
// on every row; pin the program (taskset) and take the median of three
// repetitions.
#include "installer/cab_package.h"
#include "installer/install_journal.h"
#include "installer/md5.h"
#include "installer/package_digest.h"
#include "installer/seven_zip_package.h"
#include "installer/std_string.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <mspack.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string Scratch() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string f = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/installer_bench";
        mkdir(f.c_str(), 0700);
        return f;
    }();
    return folder;
}

// Runs a program with an argument vector, output to /dev/null; its exit status.
int RunQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of `bytes` pseudo-random (incompressible) bytes, made once.
std::string RandomFile(int64_t bytes) {
    const std::string path = Scratch() + "/random-" + std::to_string(bytes);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size == bytes) return path;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint32_t> block(1 << 16);
    uint32_t x = 46;
    for (int64_t done = 0; done < bytes;) {
        for (auto& v : block) v = (x = x * 1664525u + 1013904223u);
        const size_t n = static_cast<size_t>(std::min<int64_t>(bytes - done, static_cast<int64_t>(block.size() * 4)));
        std::fwrite(block.data(), 1, n, f);
        done += static_cast<int64_t>(n);
    }
    std::fclose(f);
    return path;
}

// A tree of text-like files (compressible) for the package benches, made once.
std::string PackageTree() {
    const std::string tree = Scratch() + "/tree";
    if (access((tree + "/done").c_str(), F_OK) == 0) return tree;
    mkdir(tree.c_str(), 0700);
    for (int d = 0; d < 8; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0700);
        for (int i = 0; i < 64; ++i) {
            FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".txt").c_str(), "wb");
            for (int line = 0; line < 4000; ++line) std::fprintf(f, "line %d of file %d in %d: %08x\n", line, i, d, line * 2654435761u);
            std::fclose(f);
        }
    }
    std::fclose(std::fopen((tree + "/done").c_str(), "wb"));
    return tree;
}

int64_t TreeBytes() {
    static const int64_t bytes = [] {
        int64_t total = 0;
        const std::string tree = PackageTree();
        for (int d = 0; d < 8; ++d) {
            for (int i = 0; i < 64; ++i) {
                struct stat st {};
                stat((tree + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt").c_str(), &st);
                total += st.st_size;
            }
        }
        return total;
    }();
    return bytes;
}

std::string SevenZipPackage() {
    const std::string package = Scratch() + "/package.7z";
    if (access(package.c_str(), F_OK) != 0) {
        RunQuiet({"sh", "-c", "cd '" + PackageTree() + "' && 7zz a -t7z -m0=lzma2 -mx=5 '" + package + "' d0 d1 d2 d3 d4 d5 d6 d7"});
    }
    return package;
}

std::string CabPackage() {
    const std::string package = Scratch() + "/package.cab";
    if (access(package.c_str(), F_OK) != 0) {
        RunQuiet({"sh", "-c", "cd '" + PackageTree() + "' && gcab -c -z '" + package + "' d0/* d1/* d2/* d3/*"});
    }
    return package;
}

void FreshFolder(const std::string& path) {
    RunQuiet({"rm", "-rf", path});
    mkdir(path.c_str(), 0700);
}

long MaxRssKib() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Sha256_Ours(benchmark::State& state) {
    const std::string path = RandomFile(state.range(0) << 20);
    const long rssBefore = MaxRssKib();
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string hex;
        Sha256OfFile(fd, hex);
        close(fd);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
    state.counters["rss_growth_kib"] = static_cast<double>(MaxRssKib() - rssBefore);
}
BENCHMARK(BM_Sha256_Ours)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A digest of the file through OpenSSL's EVP, read in 64 KiB blocks.
bool EvpDigestOfFile(const std::string& path, const EVP_MD* md, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = fd >= 0 && ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (ssize_t n; ok && (n = read(fd, buffer.data(), buffer.size())) > 0;)
        ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(ctx);
    if (fd >= 0) close(fd);
    return ok;
}

void BM_Sha256_OpensslEvp(benchmark::State& state) {
    const std::string path = RandomFile(state.range(0) << 20);
    std::vector<char> buffer(1 << 16);
    for (auto _ : state)
        if (!EvpDigestOfFile(path, EVP_sha256(), buffer)) state.SkipWithError("digest failed");
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_Sha256_OpensslEvp)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5_Ours(benchmark::State& state) {
    const std::string path = RandomFile(state.range(0) << 20);
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        Quillon::MD5 md5;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) md5.Update(buffer.data(), n);
        close(fd);
        benchmark::DoNotOptimize(md5.HexDigest());
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_Md5_Ours)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5_OpensslEvp(benchmark::State& state) {
    const std::string path = RandomFile(state.range(0) << 20);
    std::vector<char> buffer(1 << 16);
    for (auto _ : state)
        if (!EvpDigestOfFile(path, EVP_md5(), buffer)) state.SkipWithError("digest failed");
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_Md5_OpensslEvp)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SevenZip_Ours(benchmark::State& state) {
    const std::string package = SevenZipPackage();
    const std::string out = Scratch() + "/out7z";
    for (auto _ : state) {
        state.PauseTiming();
        FreshFolder(out);
        state.ResumeTiming();
        TarnInstaller::C7zPackageHepler helper;
        if (helper.Extract7zFile(CStdString(FromUtf8(package)), CStdString(FromUtf8(out))) != 0) {
            state.SkipWithError("extraction failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * TreeBytes());
}
BENCHMARK(BM_SevenZip_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// libarchive alone: every entry of the package written to disk below `out`.
bool LibarchiveExtract(const std::string& package, const std::string& out) {
    archive* in = archive_read_new();
    archive* disk = archive_write_disk_new();
    archive_read_support_format_7zip(in);
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    bool ok = archive_read_open_filename(in, package.c_str(), 1 << 16) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while (ok && archive_read_next_header(in, &entry) == ARCHIVE_OK) {
        const std::string path = out + "/" + archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, path.c_str());
        ok = archive_write_header(disk, entry) == ARCHIVE_OK;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (int r; ok && (r = archive_read_data_block(in, &block, &size, &offset)) != ARCHIVE_EOF;)
            ok = r == ARCHIVE_OK && archive_write_data_block(disk, block, size, offset) == ARCHIVE_OK;
        ok = ok && archive_write_finish_entry(disk) == ARCHIVE_OK;
    }
    archive_read_free(in);
    archive_write_free(disk);
    return ok;
}

void BM_SevenZip_Libarchive(benchmark::State& state) {
    const std::string package = SevenZipPackage();
    const std::string out = Scratch() + "/outlibarchive";
    for (auto _ : state) {
        state.PauseTiming();
        FreshFolder(out);
        state.ResumeTiming();
        if (!LibarchiveExtract(package, out)) state.SkipWithError("libarchive failed");
    }
    state.SetBytesProcessed(state.iterations() * TreeBytes());
}
BENCHMARK(BM_SevenZip_Libarchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cab_Ours(benchmark::State& state) {
    const std::string package = CabPackage();
    const std::string out = Scratch() + "/outcab";
    for (auto _ : state) {
        state.PauseTiming();
        FreshFolder(out);
        state.ResumeTiming();
        CTarnCabPackageHelper helper;
        if (helper.ExtractCabFile(CStdString(FromUtf8(package)), CStdString(FromUtf8(out))) != 0) {
            state.SkipWithError("extraction failed");
        }
    }
}
BENCHMARK(BM_Cab_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// libmspack alone, as cabextract drives it: every file of the cabinet to
// disk below `out`, its folders made on the way.
bool LibmspackExtract(const std::string& package, const std::string& out) {
    mscab_decompressor* cab = mspack_create_cab_decompressor(nullptr);
    if (cab == nullptr) return false;
    mscabd_cabinet* cabinet = cab->open(cab, package.c_str());
    bool ok = cabinet != nullptr;
    for (mscabd_file* f = ok ? cabinet->files : nullptr; ok && f != nullptr; f = f->next) {
        std::string path = out + "/" + f->filename;
        for (size_t i = out.size() + 1; i < path.size(); ++i) {
            if (path[i] == '\\') path[i] = '/';
            if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
        }
        ok = cab->extract(cab, f, path.c_str()) == MSPACK_ERR_OK;
    }
    if (cabinet != nullptr) cab->close(cab, cabinet);
    mspack_destroy_cab_decompressor(cab);
    return ok;
}

void BM_Cab_Libmspack(benchmark::State& state) {
    const std::string package = CabPackage();
    const std::string out = Scratch() + "/outlibmspack";
    for (auto _ : state) {
        state.PauseTiming();
        FreshFolder(out);
        state.ResumeTiming();
        if (!LibmspackExtract(package, out)) state.SkipWithError("libmspack failed");
    }
}
BENCHMARK(BM_Cab_Libmspack)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 files of 4 KiB below a root: through the journal (a record before
// every new file, nothing to back up, the file system and the journal flushed
// once at the commit) or written plainly beneath the same root (never flushed).
void BM_TwoThousandFiles(benchmark::State& state) {
    const bool journaled = state.range(0) != 0;
    const std::string root = Scratch() + "/files";
    const std::string journalFolder = Scratch() + "/journal";
    const std::string content(4096, 'k');
    auto write = [&](int fd) { return ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()); };
    for (auto _ : state) {
        state.PauseTiming();
        FreshFolder(root);
        FreshFolder(journalFolder);
        InstallJournal journal;
        if (journaled) journal.Begin(journalFolder + "/install.journal");
        state.ResumeTiming();
        for (int i = 0; i < 2000; ++i) {
            const std::u16string name = u"file-" + FromUtf8(std::to_string(i)) + u".dll";
            if (journaled) {
                journal.PutFile(root, name, write, 0644);
            } else {
                const int fd = open((root + "/" + ToUtf8(name)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                write(fd);
                close(fd);
            }
        }
        if (journaled) journal.Commit();
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_TwoThousandFiles)->Arg(0)->Arg(1)->ArgNames({"journal"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
