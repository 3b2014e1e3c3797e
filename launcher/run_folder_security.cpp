// The run folder's descriptor, built from the token in fixed buffers, and the
// child's check of the folder against the same token's answer.
#include "launcher/run_folder_security.h"

#include <string.h>
#include <wchar.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "platform/system_calls.h"

// What lets a process add, change, rename or delete anything in a folder or
// below it, the generic forms included: inheritable entries often carry
// those.
#define RUN_FOLDER_WRITE_RIGHTS                                                                                      \
    (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |  \
     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL)

static bool well_known_sid(WELL_KNOWN_SID_TYPE which, unsigned char *out, uint32_t *error)
{
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (CreateWellKnownSid(which, NULL, out, &size))
        return true;
    *error = GetLastError();
    return false;
}

bool read_run_folder_grants(run_folder_grants *grants, uint32_t *error)
{
    memset(grants, 0, sizeof *grants);
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *error = GetLastError();
        return false;
    }
    TOKEN_ELEVATION elevation = {};
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } user;
    DWORD length = 0;
    // The user goes to reader first; a token that is not elevated makes it
    // a writer below.
    bool read = system_calls.GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) &&
                system_calls.GetTokenInformation(token, TokenUser, &user, sizeof user, &length) &&
                CopySid(SECURITY_MAX_SID_SIZE, grants->reader, user.user.User.Sid);
    if (!read)
        *error = GetLastError();
    system_calls.CloseHandle(token);
    if (!read)
        return false;
    grants->elevated = elevation.TokenIsElevated != 0;
    if (grants->elevated) {
        // The user keeps reading and executing, so that a helper that the
        // application starts unelevated (through the shell, say) can still
        // open its files; only changes need the elevated token.
        grants->has_reader = true;
        return well_known_sid(WinBuiltinAdministratorsSid, grants->writers[0], error) &&
               well_known_sid(WinLocalSystemSid, grants->writers[1], error);
    }
    memcpy(grants->writers[0], grants->reader, SECURITY_MAX_SID_SIZE);
    memset(grants->reader, 0, SECURITY_MAX_SID_SIZE);
    return well_known_sid(WinLocalSystemSid, grants->writers[1], error);
}

static bool add_grant(ACL *acl, DWORD rights, unsigned char *sid, uint32_t *error)
{
    if (AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, rights, sid))
        return true;
    *error = GetLastError();
    return false;
}

bool build_run_folder_security(run_folder_security *security, uint32_t *error)
{
    memset(security, 0, sizeof *security);
    if (!read_run_folder_grants(&security->grants, error))
        return false;
    ACL *acl = (ACL *)security->acl;
    run_folder_grants *grants = &security->grants;
    bool built = InitializeAcl(acl, sizeof security->acl, ACL_REVISION) &&
                 add_grant(acl, FILE_ALL_ACCESS, grants->writers[0], error) &&
                 add_grant(acl, FILE_ALL_ACCESS, grants->writers[1], error) &&
                 (!grants->has_reader ||
                  add_grant(acl, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, grants->reader, error));
    if (!built)
        return false;
    // No owner and no group: the token's defaults, which the sweep's proof
    // of a folder expects.
    if (!InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        *error = GetLastError();
        return false;
    }
    security->attributes.nLength = sizeof security->attributes;
    security->attributes.lpSecurityDescriptor = &security->descriptor;
    security->attributes.bInheritHandle = FALSE;
    return true;
}

// EqualSid only reads; its prototype lacks the const.
static bool same_sid(PSID sid, const unsigned char *other)
{
    return EqualSid(sid, const_cast<unsigned char *>(other)) != 0;
}

static bool is_denying(BYTE type)
{
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

bool dacl_within_grants(const ACL *dacl, PSID owner, const run_folder_grants *grants)
{
    if (dacl == NULL)
        return false;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        void *entry = NULL;
        if (!GetAce(const_cast<ACL *>(dacl), i, &entry))
            return false;
        const ACE_HEADER *header = (const ACE_HEADER *)entry;
        if (is_denying(header->AceType))
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;
        ACCESS_ALLOWED_ACE *allowed = (ACCESS_ALLOWED_ACE *)entry;
        PSID sid = &allowed->SidStart;
        if (!IsValidSid(sid))
            return false;
        if (same_sid(sid, grants->writers[0]) || same_sid(sid, grants->writers[1]) ||
            (owner != NULL && EqualSid(sid, owner)))
            continue;
        if (grants->has_reader && same_sid(sid, grants->reader) && (allowed->Mask & RUN_FOLDER_WRITE_RIGHTS) == 0)
            continue;
        return false;
    }
    return true;
}

bool folder_within_grants(HANDLE folder, const run_identity *identity, const run_folder_grants *grants)
{
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (system_calls.GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, NULL, &dacl, NULL, &descriptor) != ERROR_SUCCESS)
        return false;
    bool kept = is_identity_owner(owner, identity) && dacl_within_grants(dacl, owner, grants);
    LocalFree(descriptor);
    return kept;
}

bool folder_protected_as_granted(HANDLE folder, const run_identity *identity, const run_folder_grants *grants)
{
    // The parent goes on there only when it is not elevated. The descriptor
    // is read first: the volume's answer (a query of the mount manager,
    // about 1 ms under Wine) is asked only where it can change the outcome.
    if (grants->elevated)
        return folder_within_grants(folder, identity, grants) && volume_keeps_access_control(folder);
    return folder_within_grants(folder, identity, grants) || !volume_keeps_access_control(folder);
}

bool is_run_folder_of_parent(const wchar_t *folder, const run_identity *identity, const run_folder_grants *grants,
                             uint32_t parent_pid)
{
    HANDLE folder_handle = open_plain_run_folder(folder);
    if (folder_handle == INVALID_HANDLE_VALUE)
        return false;
    bool kept = folder_protected_as_granted(folder_handle, identity, grants);
    system_calls.CloseHandle(folder_handle);
    return kept && run_marker_matches(folder, identity, true, parent_pid);
}

bool run_folder_of_parent_proven(const wchar_t *target_directory, uint32_t parent_pid)
{
    run_identity identity;
    run_folder_grants grants;
    uint32_t error = 0;
    // What cannot be read proves nothing: the folder is not loaded from.
    return parent_pid != 0 && make_run_identity(build_product_name(), &identity) &&
           read_run_folder_grants(&grants, &error) &&
           is_run_folder_of_parent(target_directory, &identity, &grants, parent_pid);
}

void require_run_folder_of_parent(const wchar_t *target_directory, uint32_t parent_pid)
{
    if (!run_folder_of_parent_proven(target_directory, parent_pid))
        fail_target_not_from_run(target_directory);
}
