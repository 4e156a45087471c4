# Writes the compiled-in root certificate blocks (C++ include file) from the
# certificates Debian's ca-certificates package installs. Run as
#   cmake -DCA_DIR=<folder of .crt files> -DOUT=<file> -P root_ca_bundle.cmake
# Each entry is "<block name>|<file stem>", in the order the bundle appends
# them; a certificate the package does not carry (removed roots, the
# intermediates) is left out, and the file lists it as missing.
set(blocks
  "GlobalSign Root CA|GlobalSign_Root_CA"
  "GlobalSign Root CA - R2|GlobalSign_Root_CA_-_R2"
  "Entrust.net Premium 2048 Secure Server CA|Entrust.net_Premium_2048_Secure_Server_CA"
  "Entrust Root Certification Authority|Entrust_Root_Certification_Authority"
  "GeoTrust Global CA|GeoTrust_Global_CA"
  "GeoTrust Universal CA|GeoTrust_Universal_CA"
  "GeoTrust Universal CA 2|GeoTrust_Universal_CA_2"
  "Comodo AAA Services root|Comodo_AAA_Services_root"
  "Go Daddy Class 2 CA|Go_Daddy_Class_2_CA"
  "DigiCert Assured ID Root CA|DigiCert_Assured_ID_Root_CA"
  "DigiCert Global Root CA|DigiCert_Global_Root_CA"
  "DigiCert High Assurance EV Root CA|DigiCert_High_Assurance_EV_Root_CA"
  "GeoTrust Primary Certification Authority|GeoTrust_Primary_Certification_Authority"
  "thawte Primary Root CA|thawte_Primary_Root_CA"
  "COMODO Certification Authority|COMODO_Certification_Authority"
  "Network Solutions Certificate Authority|Network_Solutions_Certificate_Authority"
  "COMODO ECC Certification Authority|COMODO_ECC_Certification_Authority"
  "GeoTrust Primary Certification Authority - G3|GeoTrust_Primary_Certification_Authority_-_G3"
  "thawte Primary Root CA - G2|thawte_Primary_Root_CA_-_G2"
  "thawte Primary Root CA - G3|thawte_Primary_Root_CA_-_G3"
  "GeoTrust Primary Certification Authority - G2|GeoTrust_Primary_Certification_Authority_-_G2"
  "GlobalSign Root CA - R3|GlobalSign_Root_CA_-_R3"
  "Go Daddy Root Certificate Authority - G2|Go_Daddy_Root_Certificate_Authority_-_G2"
  "DigiCert Assured ID Root G2|DigiCert_Assured_ID_Root_G2"
  "DigiCert Assured ID Root G3|DigiCert_Assured_ID_Root_G3"
  "DigiCert Global Root G2|DigiCert_Global_Root_G2"
  "DigiCert Global Root G3|DigiCert_Global_Root_G3"
  "DigiCert Trusted Root G4|DigiCert_Trusted_Root_G4"
  "COMODO RSA Certification Authority|COMODO_RSA_Certification_Authority"
  "GlobalSign ECC Root CA - R4|GlobalSign_ECC_Root_CA_-_R4"
  "GlobalSign ECC Root CA - R5|GlobalSign_ECC_Root_CA_-_R5"
  "IdenTrust Commercial Root CA 1|IdenTrust_Commercial_Root_CA_1"
  "IdenTrust Public Sector Root CA 1|IdenTrust_Public_Sector_Root_CA_1"
  "Entrust Root Certification Authority - G2|Entrust_Root_Certification_Authority_-_G2"
  "Entrust Root Certification Authority - EC1|Entrust_Root_Certification_Authority_-_EC1"
  "Starfield Services Root Certificate Authority - G2|Starfield_Services_Root_Certificate_Authority_-_G2"
  "Amazon Root CA 1|Amazon_Root_CA_1"
  "Starfield Class 2 CA|Starfield_Class_2_CA"
  "DigiCert TLS RSA SHA256 2020 CA1|DigiCert_TLS_RSA_SHA256_2020_CA1"
  "DigiCert SHA2 Secure Server CA|DigiCert_SHA2_Secure_Server_CA"
  "DigiCert Global G2 TLS RSA SHA256 2020 CA1|DigiCert_Global_G2_TLS_RSA_SHA256_2020_CA1"
  "DigiCert TLS Hybrid ECC SHA384 2020 CA1|DigiCert_TLS_Hybrid_ECC_SHA384_2020_CA1"
  "DigiCert Global G3 TLS ECC SHA384 2020 CA1|DigiCert_Global_G3_TLS_ECC_SHA384_2020_CA1"
  "DigiCert Trusted G4 TLS RSA SHA384 2020 CA1|DigiCert_Trusted_G4_TLS_RSA_SHA384_2020_CA1"
  "DigiCert Global G2 TLS RSA SHA256 2020 CA1|DigiCert_Global_G2_TLS_RSA_SHA256_2020_CA1")

set(text "// Written by cmake/root_ca_bundle.cmake from ${CA_DIR}; do not edit.\n")
set(missing "")
string(APPEND text "static const root_ca_block k_root_ca_blocks[] = {\n")
foreach(entry IN LISTS blocks)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 stem)
  set(file "${CA_DIR}/${stem}.crt")
  if(EXISTS "${file}")
    file(READ "${file}" pem)
    string(APPEND text "    {\"${name}\", R\"pem(${pem})pem\"},\n")
  else()
    string(APPEND missing "//   ${name}\n")
  endif()
endforeach()
string(APPEND text "};\n// Not carried by the package:\n${missing}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
