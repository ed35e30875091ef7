/* The part of the Cryptoki (PKCS#11 v2.x) interface that token signing uses:
 * scalar types, the structures passed to a module, the function list in its
 * fixed order (functions never called are kept as untyped slots so the
 * layout stays exact), and the constants the signing code names.  Written
 * from the public OASIS PKCS#11 standard; Linux and macOS packing (no
 * pragma).  Included by ds_smartcard.cpp and the test module. */
#ifndef DS_CRYPTOKI_H
#define DS_CRYPTOKI_H

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
/* unsigned long follows the platform's long, so it is 64 bits on LP64 Linux and macOS, which the
   module must share. */
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
typedef void *CK_VOID_PTR;

#define CK_TRUE 1
#define CK_FALSE 0
/* The standard's marker, in CK_ATTRIBUTE.ulValueLen and in counters, for a value the module cannot
   or will not report. */
#define CK_UNAVAILABLE_INFORMATION (~0UL)

/* Example: Cryptoki 2.40 is major 2, minor 40. */
typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;

typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    /* The standard's text fields are blank-padded to their full size and not NUL-terminated; copy
       them with their lengths. */
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;

typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;

typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    /* Sixteen characters of time with no terminator, meaningful only for tokens that report a
       clock. */
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;

typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;

typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    /* With pValue NULL, C_GetAttributeValue only stores the needed length in ulValueLen, the first
       half of the two-call read. */
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;

typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    /* For CKM_RSA_PKCS_PSS this points to a CK_RSA_PKCS_PSS_PARAMS and ulParameterLen is its size. */
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;

typedef struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    /* Salt length in bytes; hashAlg is a CKM_ hash and mgf a CKG_MGF1_ value. */
    CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;

typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR *mutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR mutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR mutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR mutex);

typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    /* CKF_OS_LOCKING_OK and CKF_LIBRARY_CANT_CREATE_OS_THREADS below belong in this field; the
       four callbacks may all be NULL. */
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;

typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE session, CK_NOTIFICATION event, CK_VOID_PTR app);

typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef void *CK_UNUSED_FN; /* a slot of the list this code never calls */

/* The module fills this list and the caller only reads it; the members must keep the standard's
   order, and each untyped slot is a single pointer, so every later offset stays where the module
   put it. */
struct CK_FUNCTION_LIST {
    CK_VERSION version;
    CK_RV (*C_Initialize)(CK_VOID_PTR args);
    CK_RV (*C_Finalize)(CK_VOID_PTR reserved);
    CK_RV (*C_GetInfo)(CK_INFO *info);
    CK_RV (*C_GetFunctionList)(CK_FUNCTION_LIST **list);
    /* With list NULL, count receives the number of slots; a second call with a buffer of that size
       gets the IDs, or CKR_BUFFER_TOO_SMALL when count is smaller. */
    CK_RV (*C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID *list, CK_ULONG *count);
    CK_RV (*C_GetSlotInfo)(CK_SLOT_ID slot, CK_SLOT_INFO *info);
    CK_RV (*C_GetTokenInfo)(CK_SLOT_ID slot, CK_TOKEN_INFO *info);
    CK_RV (*C_GetMechanismList)(CK_SLOT_ID slot, CK_MECHANISM_TYPE *list, CK_ULONG *count);
    CK_UNUSED_FN C_GetMechanismInfo;
    CK_UNUSED_FN C_InitToken;
    CK_UNUSED_FN C_InitPIN;
    CK_UNUSED_FN C_SetPIN;
    CK_RV (*C_OpenSession)(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                           CK_SESSION_HANDLE *session);
    CK_RV (*C_CloseSession)(CK_SESSION_HANDLE session);
    CK_UNUSED_FN C_CloseAllSessions;
    CK_RV (*C_GetSessionInfo)(CK_SESSION_HANDLE session, CK_SESSION_INFO *info);
    CK_UNUSED_FN C_GetOperationState;
    CK_UNUSED_FN C_SetOperationState;
    CK_RV (*C_Login)(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG pinlen);
    CK_RV (*C_Logout)(CK_SESSION_HANDLE session);
    CK_UNUSED_FN C_CreateObject;
    CK_UNUSED_FN C_CopyObject;
    CK_UNUSED_FN C_DestroyObject;
    CK_UNUSED_FN C_GetObjectSize;
    CK_RV (*C_GetAttributeValue)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE *templ, CK_ULONG count);
    CK_UNUSED_FN C_SetAttributeValue;
    CK_RV (*C_FindObjectsInit)(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count);
    /* Returns up to max handles per call, setting count to zero when none remain;
       C_FindObjectsFinal must end the search before the session starts another. */
    CK_RV (*C_FindObjects)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *objects, CK_ULONG max,
                           CK_ULONG *count);
    CK_RV (*C_FindObjectsFinal)(CK_SESSION_HANDLE session);
    CK_UNUSED_FN C_EncryptInit;
    CK_UNUSED_FN C_Encrypt;
    CK_UNUSED_FN C_EncryptUpdate;
    CK_UNUSED_FN C_EncryptFinal;
    CK_UNUSED_FN C_DecryptInit;
    CK_UNUSED_FN C_Decrypt;
    CK_UNUSED_FN C_DecryptUpdate;
    CK_UNUSED_FN C_DecryptFinal;
    CK_RV (*C_DigestInit)(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism);
    CK_UNUSED_FN C_Digest;
    CK_RV (*C_DigestUpdate)(CK_SESSION_HANDLE session, CK_BYTE *part, CK_ULONG len);
    CK_UNUSED_FN C_DigestKey;
    CK_RV (*C_DigestFinal)(CK_SESSION_HANDLE session, CK_BYTE *digest, CK_ULONG *len);
    CK_RV (*C_SignInit)(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    /* The same length protocol as C_GetSlotList: a NULL signature asks for siglen, and a short
       buffer returns CKR_BUFFER_TOO_SMALL. */
    CK_RV (*C_Sign)(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG len, CK_BYTE *signature,
                    CK_ULONG *siglen);
    CK_UNUSED_FN C_SignUpdate;
    CK_UNUSED_FN C_SignFinal;
    CK_UNUSED_FN C_SignRecoverInit;
    CK_UNUSED_FN C_SignRecover;
    CK_UNUSED_FN C_VerifyInit;
    CK_UNUSED_FN C_Verify;
    CK_UNUSED_FN C_VerifyUpdate;
    CK_UNUSED_FN C_VerifyFinal;
    CK_UNUSED_FN C_VerifyRecoverInit;
    CK_UNUSED_FN C_VerifyRecover;
    CK_UNUSED_FN C_DigestEncryptUpdate;
    CK_UNUSED_FN C_DecryptDigestUpdate;
    CK_UNUSED_FN C_SignEncryptUpdate;
    CK_UNUSED_FN C_DecryptVerifyUpdate;
    CK_UNUSED_FN C_GenerateKey;
    CK_UNUSED_FN C_GenerateKeyPair;
    CK_UNUSED_FN C_WrapKey;
    CK_UNUSED_FN C_UnwrapKey;
    CK_UNUSED_FN C_DeriveKey;
    CK_UNUSED_FN C_SeedRandom;
    CK_UNUSED_FN C_GenerateRandom;
    CK_UNUSED_FN C_GetFunctionStatus;
    CK_UNUSED_FN C_CancelFunction;
    CK_UNUSED_FN C_WaitForSlotEvent;
};

/* The type of the module's exported entry point, which hands back its function list. */
typedef CK_RV (*CK_C_GetFunctionList)(CK_FUNCTION_LIST **list);

/* ---- return values ---- */
#define CKR_OK 0x000UL
#define CKR_CANCEL 0x001UL
#define CKR_HOST_MEMORY 0x002UL
#define CKR_SLOT_ID_INVALID 0x003UL
#define CKR_GENERAL_ERROR 0x005UL
#define CKR_FUNCTION_FAILED 0x006UL
#define CKR_ARGUMENTS_BAD 0x007UL
#define CKR_ATTRIBUTE_SENSITIVE 0x011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x012UL
#define CKR_KEY_HANDLE_INVALID 0x060UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x068UL
#define CKR_MECHANISM_INVALID 0x070UL
#define CKR_OBJECT_HANDLE_INVALID 0x082UL
#define CKR_OPERATION_NOT_INITIALIZED 0x091UL
#define CKR_PIN_INCORRECT 0x0A0UL
#define CKR_SESSION_HANDLE_INVALID 0x0B3UL
#define CKR_USER_ALREADY_LOGGED_IN 0x100UL
#define CKR_USER_NOT_LOGGED_IN 0x101UL
#define CKR_BUFFER_TOO_SMALL 0x150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x191UL
#define CKR_MUTEX_BAD 0x1A0UL
#define CKR_MUTEX_NOT_LOCKED 0x1A1UL
/* Codes at or above this value are module-specific. */
#define CKR_VENDOR_DEFINED 0x80000000UL

/* ---- flags ---- */
#define CKF_TOKEN_PRESENT 0x1UL
#define CKF_REMOVABLE_DEVICE 0x2UL
#define CKF_HW_SLOT 0x4UL
/* Session flags for C_OpenSession share bit values with the slot flags above but are a separate
   flag word; v2.x requires CKF_SERIAL_SESSION on every open. */
#define CKF_RW_SESSION 0x2UL
#define CKF_SERIAL_SESSION 0x4UL
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x1UL
#define CKF_OS_LOCKING_OK 0x2UL

/* User types for C_Login: security officer and normal user. */
#define CKU_SO 0UL
#define CKU_USER 1UL

/* Lowest and highest values of CK_STATE in CK_SESSION_INFO.state. */
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RW_SO_FUNCTIONS 4UL

/* ---- objects and attributes ---- */
#define CKO_CERTIFICATE 1UL
#define CKO_PUBLIC_KEY 2UL
#define CKO_PRIVATE_KEY 3UL
/* Value of CKA_CERTIFICATE_TYPE for X.509 certificates; the CKK_ values are read from
   CKA_KEY_TYPE. */
#define CKC_X_509 0UL
#define CKK_RSA 0UL
#define CKK_EC 3UL

#define CKA_CLASS 0x000UL
#define CKA_TOKEN 0x001UL
#define CKA_PRIVATE 0x002UL
#define CKA_LABEL 0x003UL
#define CKA_VALUE 0x011UL
#define CKA_CERTIFICATE_TYPE 0x080UL
#define CKA_ISSUER 0x081UL
#define CKA_SERIAL_NUMBER 0x082UL
#define CKA_KEY_TYPE 0x100UL
#define CKA_SUBJECT 0x101UL
#define CKA_ID 0x102UL
/* A private key usable for C_Sign has this attribute true. */
#define CKA_SIGN 0x108UL

/* ---- mechanisms and mask generation ---- */
#define CKM_RSA_PKCS 0x0001UL
#define CKM_RSA_PKCS_PSS 0x000DUL
#define CKM_SHA_1 0x0220UL
#define CKM_SHA256 0x0250UL
#define CKM_SHA384 0x0260UL
#define CKM_SHA512 0x0270UL
#define CKM_ECDSA 0x1041UL
#define CKM_VENDOR_DEFINED 0x80000000UL

/* Mask generation functions for the mgf field of the PSS parameters; SHA-224 takes the value after
   SHA-512. */
#define CKG_MGF1_SHA1 0x1UL
#define CKG_MGF1_SHA256 0x2UL
#define CKG_MGF1_SHA384 0x3UL
#define CKG_MGF1_SHA512 0x4UL
#define CKG_MGF1_SHA224 0x5UL

#endif
