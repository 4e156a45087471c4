// The certificate tests' PKI (made once per test program by make_test_pki.py
// in a private temporary folder) and `openssl verify` as the oracle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/include/zivozi/cert/x509_certificate.h"

namespace cert_test {

// Folder of the PKI; made on first use (the test fails when it cannot be).
const std::string& pki_dir();
std::string pki_file(const std::string& name);  // pki_dir() + "/" + name

tn_x509_verify::x509_ref load_cert(const std::string& stem);  // <stem>.pem

// A chain (leaf first) that owns its certificates.
struct chain_t {
    struct stack_free {
        void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
    };
    std::unique_ptr<STACK_OF(X509), stack_free> stack;
    STACK_OF(X509)* get() const { return stack.get(); }
};
// The leaf <stem>.pem followed by the intermediate when with_intermediate.
chain_t make_chain(const std::string& stem, bool with_intermediate = true);

// Error numbers that `openssl verify -CAfile root -untrusted inter
// -crl_check_all -CRLfile crls -purpose sslserver -verify_hostname host`
// reports for <stem>.pem, in order; empty when it says OK.
std::vector<int> openssl_verify(const std::string& stem, const std::string& host, bool with_intermediate = true);

// A DER OCSP response for <stem>.pem made by `openssl ocsp` as the
// intermediate's responder: good.pem is good, revoked.pem revoked, any other
// leaf unknown.
std::string ocsp_response(const std::string& stem);

// The output of `openssl x509 -in <stem>.pem -noout <args...>`.
std::string openssl_x509(const std::string& stem, const std::vector<std::string>& args);

}  // namespace cert_test
