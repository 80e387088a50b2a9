// The agent's settings from a seeded registry (Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "common/log_text.h"
#include "config/settings/agent_settings.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

namespace {

#ifdef _WIN64
// Seeds values under HKEY_LOCAL_MACHINE, loads an AgentSettings object and checks the ports,
// names, security modes and log lines that come out. The fixture first deletes both Corvane trees,
// so a test sees just the values it wrote itself. Log text goes through a hook into g_lines, and
// the earlier hooks come back in TearDown. Writes and deletions use one registry view: a 64-bit
// build asks for the 32-bit view, a 32-bit build needs no flag.
constexpr REGSAM kAgentOwnView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kAgentOwnView = 0;
#endif

std::vector<std::u16string> g_lines;
// A null text is recorded as an empty line, so a call without text still counts when g_lines is
// compared.
void CaptureText(uint32_t, uint32_t, uint32_t, const char16_t* text) { g_lines.emplace_back(text ? text : u""); }

// The size is in bytes and the data is stored as given, with no check against the type. Tests rely
// on this to store wrongly typed or short values, and must count a terminator themselves if they
// want it stored.
void SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | kAgentOwnView, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}
void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) { SetValue(key, name, REG_DWORD, &value, 4); }

const wchar_t kAgent[] = L"SOFTWARE\\Corvane\\Agent";
const wchar_t kPolicy[] = L"SOFTWARE\\Policies\\Corvane\\Agent";
const wchar_t kClient[] = L"SOFTWARE\\Policies\\Corvane\\Encryption\\Client";
const wchar_t kServer[] = L"SOFTWARE\\Policies\\Corvane\\Encryption\\Server";

class Agent : public ::testing::Test {
protected:
    void SetUp() override {
        // The comma expression starts the layer when the static is first initialised, so later
        // tests in the same process skip it.
        static const bool started = (Windows::StartLayer(), true);
        (void)started;
        Testing::EnsureProductCatalog();
        for (const wchar_t* key : {L"SOFTWARE\\Corvane", L"SOFTWARE\\Policies\\Corvane"}) {
            HKEY h;
            // RegDeleteTreeW takes no view flag. The root is therefore opened again with
            // kAgentOwnView, and the deletion through that handle reaches the keys SetValue wrote.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"", 0, KEY_ALL_ACCESS | kAgentOwnView, &h) == ERROR_SUCCESS) {
                RegDeleteTreeW(h, key);
                RegCloseKey(h);
            }
        }
        g_lines.clear();
        saved_ = Common::SetLogHooks(Common::LogHooks{nullptr, &CaptureText, nullptr});
    }
    void TearDown() override { Common::SetLogHooks(saved_); }
    Common::LogHooks saved_{};
};

TEST_F(Agent, Defaults) {
    AgentSettings settings;
    settings.Load(true);
    EXPECT_EQ(settings.serverTcpPort, 9876u);
    EXPECT_EQ(settings.serverUdpPort, 0u);
    EXPECT_EQ(settings.clientUdpPort, 0u);
    EXPECT_EQ(settings.multicastGroups.size(), 2u);
    EXPECT_EQ(settings.agentName, "CorvaneAgent");
    EXPECT_FALSE(settings.computerName.empty());
    EXPECT_EQ(settings.systemFamily, 2);
    EXPECT_EQ(settings.systemKind, 2);   // Wine reports a workstation of the NT family
    EXPECT_GE(settings.systemVersion, 50);
    EXPECT_EQ(settings.security.clientEncryption, 1u);
    EXPECT_EQ(settings.security.serverAuthentication, 1u);
    EXPECT_EQ(settings.security.reserved, 1u);
    // Loading again into the same object must drop the two groups of the first load rather than
    // keep them.
    settings.Load(false);
    EXPECT_TRUE(settings.multicastGroups.empty());
}

TEST_F(Agent, PortsAndPolicyPrecedence) {
    // 70000 is above 65535, so the default 9876 is expected instead.
    SetDword(kAgent, L"ServerTCPPort", 70000);
    SetDword(kAgent, L"ServerUDPPort", 5000);
    SetDword(kAgent, L"ClientUDPPort", 5000);
    AgentSettings settings;
    settings.Load(false);
    EXPECT_EQ(settings.serverTcpPort, 9876u);   // out of range
    EXPECT_EQ(settings.serverUdpPort, 5000u);
    EXPECT_EQ(settings.clientUdpPort, 0u);      // equal to the server's
    // Zero is accepted for the TCP port and does not bring back the default.
    SetDword(kAgent, L"ServerTCPPort", 0);
    // Unlike the TCP port, this value comes through unchanged although it is above 65535.
    SetDword(kAgent, L"ClientUDPPort", 0xFFFFFFFF);
    const WORD two = 7;
    // The agent key still holds 5000 here. Getting 0 shows that a policy value of the wrong type
    // and size still hides the agent's own value.
    SetValue(kPolicy, L"ServerUDPPort", REG_BINARY, &two, 2);   // the policy wins, read as 0
    settings.Load(false);
    EXPECT_EQ(settings.serverTcpPort, 0u);
    EXPECT_EQ(settings.serverUdpPort, 0u);
    EXPECT_EQ(settings.clientUdpPort, 0xFFFFFFFFu);
    uint32_t value = 1;
    EXPECT_FALSE(ReadAgentDword("Missing", value));
}

TEST_F(Agent, SecurityAndCertificate) {
    // 3 here and 9 below are refused: both settings end at 1, as in Defaults, and two lines are
    // logged. The values 2 and 0 are kept.
    SetDword(kClient, L"ClientEncryption", 3);
    SetDword(kClient, L"CertificateAuthentication", 2);
    // Text in place of a number gives 0 and logs nothing. The 4 bytes are '1' and its terminator,
    // two bytes each.
    SetValue(kClient, L"TrustSelfSigned", REG_SZ, L"1", 4);
    SetDword(kServer, L"ServerEncryption", 0);
    SetDword(kServer, L"CertificateAuthentication", 9);
    // Six bytes are 'c', 'n' and the terminator, so the loaded string has length 3. Registry key
    // names ignore case, so SetUp's deletion covers this spelling too.
    SetValue(L"Software\\Corvane\\Encryption\\Server", L"UseCertificate", REG_SZ, L"cn", 6);
    AgentSettings settings;
    settings.Load(false);
    EXPECT_EQ(settings.security.clientEncryption, 1u);
    EXPECT_EQ(settings.security.clientAuthentication, 2u);
    EXPECT_EQ(settings.security.trustSelfSigned, 0u);
    EXPECT_EQ(settings.security.serverEncryption, 0u);
    EXPECT_EQ(settings.security.serverAuthentication, 1u);
    EXPECT_EQ(settings.certificateSelection, std::wstring(L"cn\0", 3));   // the stored NUL stays
    EXPECT_EQ(g_lines, (std::vector<std::u16string>{u"Registry: EncryptionConfig is wrong value. Set default value.",
                                                    u"Registry: AgentAuthMode is wrong value. Set default value."}));
}

}  // namespace
