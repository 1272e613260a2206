/* Puts a certificate into the machine's Root store, or takes it out again, so
 * that the system trusts a private test CA:
 *   trust-ca add|remove <certificate.pem>
 */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    /* Bad arguments exit with 2, which sets them apart from runtime failures; those exit with 1. */
    if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0)) {
        fprintf(stderr, "usage: trust-ca add|remove <certificate.pem>\n");
        return 2;
    }
    static char pem[65536];
    FILE* file = fopen(argv[2], "rb");
    if (!file) {
        fprintf(stderr, "trust-ca: cannot read %s\n", argv[2]);
        return 1;
    }
    size_t size = fread(pem, 1, sizeof(pem) - 1, file);
    fclose(file);
    static BYTE der[65536];
    DWORD derSize = sizeof(der);
    /* BASE64HEADER decodes the base64 text between the PEM BEGIN and END lines. derSize goes in as
       the buffer's capacity and comes back as the DER length. */
    if (!CryptStringToBinaryA(pem, (DWORD)size, CRYPT_STRING_BASE64HEADER, der, &derSize, NULL, NULL)) {
        fprintf(stderr, "trust-ca: %s holds no PEM certificate\n", argv[2]);
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    if (!store) {
        fprintf(stderr, "trust-ca: no Root store (%lu)\n", GetLastError());
        return 1;
    }
    int status = 0;
    if (strcmp(argv[1], "add") == 0) {
        /* REPLACE_EXISTING lets a second add of the same certificate succeed rather than fail. */
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, derSize, CERT_STORE_ADD_REPLACE_EXISTING,
                                              NULL)) {
            fprintf(stderr, "trust-ca: not added (%lu)\n", GetLastError());
            status = 1;
        }
    } else {
        /* Removal builds a context from the DER and finds the identical stored certificate with
           CERT_FIND_EXISTING. If the certificate is absent, nothing is deleted and the exit status
           stays 0. */
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, derSize);
        PCCERT_CONTEXT found = wanted ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                   wanted, NULL)
                                      : NULL;
        if (found)
            CertDeleteCertificateFromStore(found); /* frees found */
        if (wanted)
            CertFreeCertificateContext(wanted);
    }
    /* The store is closed on both the add and remove paths. The status is 0 on success and 1 when
       adding failed. */
    CertCloseStore(store, 0);
    return status;
}
