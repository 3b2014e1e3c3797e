// The system library list and the Visual C++ runtime's name patterns.
// Names compare as Windows compares them (name_case.h).
#include "tools/pack/dependencies/system_libraries.h"

#include <algorithm>
#include <set>

#include "tools/pack/folder/name_case.h"

namespace {

// What a stock Windows 10 or 11 x86-64 installation has in its system
// folder and applications import from there. A name left off is refused
// when missing, and one put on wrongly lets a missing DLL pass: only real,
// always-present system DLLs belong here. Lower case; the lookup upcases.
const char *const system_library_names[] = {
    "aclui.dll", "activeds.dll", "advapi32.dll", "advpack.dll", "amsi.dll", "apphelp.dll",
    "audioses.dll", "authz.dll", "avicap32.dll", "avifil32.dll", "avrt.dll", "bcrypt.dll",
    "bcryptprimitives.dll", "bluetoothapis.dll", "cabinet.dll", "cfgmgr32.dll", "clbcatq.dll",
    "clusapi.dll", "combase.dll", "comctl32.dll", "comdlg32.dll", "comppkgsup.dll", "compstui.dll",
    "comsvcs.dll", "coremessaging.dll", "credui.dll", "crypt32.dll", "cryptbase.dll", "cryptdll.dll",
    "cryptnet.dll", "cryptsp.dll", "cryptui.dll", "cryptxml.dll", "d2d1.dll", "d3d10.dll",
    "d3d10_1.dll", "d3d10core.dll", "d3d11.dll", "d3d12.dll", "d3d9.dll", "d3dcompiler_47.dll",
    "davclnt.dll", "dbgcore.dll", "dbgeng.dll", "dbghelp.dll", "dcomp.dll", "ddraw.dll",
    "devobj.dll", "dhcpcsvc.dll", "dhcpcsvc6.dll", "dinput.dll", "dinput8.dll", "dnsapi.dll",
    "dpapi.dll", "dsound.dll", "dsrole.dll", "dwmapi.dll", "dwrite.dll", "dxcore.dll",
    "dxgi.dll", "dxva2.dll", "esent.dll", "evr.dll", "faultrep.dll", "fltlib.dll",
    "fwpuclnt.dll", "gdi32.dll", "gdi32full.dll", "gdiplus.dll", "glu32.dll", "hid.dll",
    "hlink.dll", "httpapi.dll", "icm32.dll", "icmp.dll", "ieframe.dll", "iertutil.dll",
    "imagehlp.dll", "imm32.dll", "inetmib1.dll", "iphlpapi.dll", "kernel32.dll", "kernelbase.dll",
    "ksuser.dll", "ktmw32.dll", "loadperf.dll", "logoncli.dll", "mapi32.dll", "mf.dll",
    "mfcore.dll", "mfplat.dll", "mfplay.dll", "mfreadwrite.dll", "mgmtapi.dll", "mlang.dll",
    "mmdevapi.dll", "mpr.dll", "mprapi.dll", "msacm32.dll", "msasn1.dll", "mscms.dll",
    "msctf.dll", "msdmo.dll", "msftedit.dll", "mshtml.dll", "msi.dll", "msimg32.dll",
    "msls31.dll", "msv1_0.dll", "msvcp_win.dll", "msvcrt.dll", "msvfw32.dll", "mswsock.dll",
    "msxml3.dll", "msxml6.dll", "ncrypt.dll", "ndfapi.dll", "netapi32.dll", "netutils.dll",
    "newdev.dll", "normaliz.dll", "ntdll.dll", "ntdsapi.dll", "ntmarta.dll", "odbc32.dll",
    "ole32.dll", "oleacc.dll", "oleaut32.dll", "oledlg.dll", "olepro32.dll", "opengl32.dll",
    "pdh.dll", "powrprof.dll", "profapi.dll", "propsys.dll", "psapi.dll", "quartz.dll",
    "rasapi32.dll", "rasdlg.dll", "resutils.dll", "riched20.dll", "riched32.dll", "rpcrt4.dll",
    "rstrtmgr.dll", "rtworkq.dll", "samcli.dll", "samlib.dll", "scecli.dll",
    "schannel.dll", "sechost.dll", "secur32.dll", "sensapi.dll", "setupapi.dll", "sfc.dll",
    "shcore.dll", "shell32.dll", "shfolder.dll", "shlwapi.dll", "slc.dll", "snmpapi.dll",
    "spoolss.dll", "srvcli.dll", "sspicli.dll", "sxs.dll", "t2embed.dll", "tapi32.dll",
    "taskschd.dll", "tbs.dll", "tdh.dll", "twinapi.dll", "txfw32.dll", "ucrtbase.dll",
    "uiautomationcore.dll", "urlmon.dll", "user32.dll", "userenv.dll", "usp10.dll", "uxtheme.dll",
    "vaultcli.dll", "version.dll", "virtdisk.dll", "vssapi.dll", "wbemcomn.dll", "webauthn.dll",
    "webio.dll", "websocket.dll", "wer.dll", "wevtapi.dll", "win32u.dll", "winbio.dll",
    "windows.storage.dll", "windowscodecs.dll", "winhttp.dll", "wininet.dll", "winmm.dll",
    "winscard.dll", "winspool.drv", "winsta.dll", "wintrust.dll", "winusb.dll", "wkscli.dll",
    "wlanapi.dll", "wldap32.dll", "wmvcore.dll", "wofutil.dll", "ws2_32.dll",
    "wsnmp32.dll", "wsock32.dll", "wtsapi32.dll", "xinput1_4.dll", "xinput9_1_0.dll",
    "xmllite.dll",
};

const std::set<std::u16string> &system_library_keys()
{
    static const std::set<std::u16string> keys = [] {
        std::set<std::u16string> out;
        for (const char *name : system_library_names)
            out.insert(windows_name_key(name));
        return out;
    }();
    return keys;
}

bool starts_with(const std::u16string &text, const std::u16string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::u16string &text, const std::u16string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// vcruntime140*.dll and msvcp140*.dll, but not their debug builds
// (vcruntime140d.dll, msvcp140_1d.dll, msvcp140d_atomic_wait.dll), which
// only a Visual Studio installation has and no redistributable installs.
bool is_vc_runtime_family(const std::u16string &key, const std::u16string &stem)
{
    if (!starts_with(key, stem) || !ends_with(key, u".DLL"))
        return false;
    std::u16string rest = key.substr(stem.size(), key.size() - stem.size() - 4);
    if (!rest.empty() && rest[0] == u'D')
        return false;
    if (rest.size() >= 3 && rest[0] == u'_' && rest.back() == u'D' &&
        std::all_of(rest.begin() + 1, rest.end() - 1, [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return false;
    return true;
}

} // namespace

library_origin origin_of_library(const std::string &name)
{
    std::u16string key = windows_name_key(name);
    // The loader resolves these through the system's api-set schema; which
    // ones exist depends on the Windows release, and that is not ours to
    // check.
    if (starts_with(key, u"API-MS-") || starts_with(key, u"EXT-MS-"))
        return library_origin::api_set;
    if (system_library_keys().count(key))
        return library_origin::system;
    if (is_vc_runtime_family(key, u"VCRUNTIME140") || is_vc_runtime_family(key, u"MSVCP140") ||
        key == u"CONCRT140.DLL" || key == u"VCCORLIB140.DLL")
        return library_origin::vc_redist;
    return library_origin::unknown;
}
