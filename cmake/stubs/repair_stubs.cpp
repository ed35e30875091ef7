/* Weak stand-in for the certificate-security call of the reader's
 * public-key decryption, until the certificate-security unit provides it:
 * no /Recipients entry opens with the digital ID, so such documents open
 * without access.  A real definition always replaces it. */
#define VKC_UNIT "repair_stubs"
#include "sign/ds_sign.h"

#define WEAK __attribute__((weak))

WEAK int cu_cs_recipient_decrypt(cu_cs_decrypt_params *, const unsigned char *, size_t,
                                 unsigned char *, int *)
{
    return 0;
}
