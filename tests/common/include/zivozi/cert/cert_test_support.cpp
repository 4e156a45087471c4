/*
 * Makes a throwaway PKI with a Python script and gives tests its files, its loaded certificates
 * and the openssl command's answers to compare with. Asking for a path makes the folder, which
 * lasts until the program exits and is shared by all tests. The other helpers find a certificate
 * by its stem through pki_file(), so pki_dir() must be non-empty before they are used.
 */
#include "tests/common/include/zivozi/cert/cert_test_support.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/python.h"

namespace cert_test {

namespace {
test_support::run_options capture_err() {
    test_support::run_options o;
    o.capture_err = true;
    return o;
}

struct pki_folder {
    std::string path;
    pki_folder() {
        char tmpl[] = "/tmp/vantor-cert-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
        if (path.empty()) return;
        const auto r = test_support::run_python_file(
            test_support::source_path("tests/common/include/zivozi/cert/make_test_pki.py"), {path},
            capture_err());
        if (r.status != 0) {
            ADD_FAILURE() << "make_test_pki.py failed: " << r.err;
            path.clear();
        }
    }
    ~pki_folder() {
        if (!path.empty()) {
            // The error_code overload reports a failed removal through ec instead of throwing out
            // of the destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};
}  // namespace

// The local static runs the script once, on the first call, even with several threads; a failed
// setup is not retried, and later calls return the same empty string.
const std::string& pki_dir() {
    static pki_folder folder;
    return folder.path;
}

std::string pki_file(const std::string& name) { return pki_dir() + "/" + name; }

tn_x509_verify::x509_ref load_cert(const std::string& stem) {
    FILE* f = std::fopen(pki_file(stem + ".pem").c_str(), "rb");
    if (!f) return {};
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return tn_x509_verify::x509_ref(x);
}

chain_t make_chain(const std::string& stem, bool with_intermediate) {
    chain_t c;
    c.stack.reset(sk_X509_new_null());
    // release() gives the reference up to the stack, whose deleter frees each certificate; keeping
    // it in the ref as well would free it twice.
    sk_X509_push(c.get(), load_cert(stem).release());
    if (with_intermediate) sk_X509_push(c.get(), load_cert("inter").release());
    return c;
}

std::vector<int> openssl_verify(const std::string& stem, const std::string& host, bool with_intermediate) {
    std::vector<std::string> argv{"openssl", "verify", "-CAfile", pki_file("root.pem")};
    if (with_intermediate) argv.insert(argv.end(), {"-untrusted", pki_file("inter.pem")});
    argv.insert(argv.end(), {"-crl_check_all", "-CRLfile", pki_file("crls.pem"), "-purpose", "sslserver",
                             "-verify_hostname", host, pki_file(stem + ".pem")});
    test_support::run_options o;
    o.err_to_out = true;
    const auto r = test_support::run_program(argv, o);
    std::vector<int> errors;
    // Lines "error <n> at <depth> depth lookup: ...".
    for (size_t p = r.out.find("error "); p != std::string::npos; p = r.out.find("error ", p + 1)) {
        // "error " is 6 characters: in "error 10 at 0 depth" q starts at the 1, n becomes 1 and
        // then 10, and the " at " that follows lets 10 be stored.
        size_t q = p + 6;
        int n = 0;
        bool digits = false;
        while (q < r.out.size() && r.out[q] >= '0' && r.out[q] <= '9') n = n * 10 + (r.out[q++] - '0'), digits = true;
        if (digits && r.out.compare(q, 4, " at ") == 0) errors.push_back(n);
    }
    // Finding no number must go with exit status 0; otherwise a run that failed for another reason
    // would read as OK.
    if (errors.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
    }
    return errors;
}

std::string ocsp_response(const std::string& stem) {
    const std::string index = pki_file("ocsp_index.txt");
    if (FILE* f = std::fopen(index.c_str(), "wb")) {
        // Tab-separated index: status, expiry, revocation time, serial, file, subject. The V row
        // leaves the revocation time empty, hence its two tabs together; a serial in neither row
        // is answered as unknown.
        std::fputs("V\t301231235959Z\t\t010A\tunknown\t/CN=good.test\n"
                   "R\t301231235959Z\t261201000000Z\t1005\tunknown\t/CN=revoked.test\n",
                   f);
        std::fclose(f);
    }
    const std::string out = pki_file("ocsp_" + stem + ".der");
    test_support::run_options o;
    o.capture_err = true;
    const auto r = test_support::run_program({"openssl", "ocsp", "-index", index, "-rsigner", pki_file("inter.pem"),
                                              "-rkey", pki_file("inter.key"), "-CA", pki_file("inter.pem"), "-issuer",
                                              pki_file("inter.pem"), "-cert", pki_file(stem + ".pem"), "-respout", out,
                                              "-ndays", "1"},
                                             o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string der;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) der.append(buf, n);
        std::fclose(f);
    }
    return der;
}

std::string openssl_x509(const std::string& stem, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl", "x509", "-in", pki_file(stem + ".pem"), "-noout"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv).out;
}

}  // namespace cert_test
