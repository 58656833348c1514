/*
 * Runs a session with the ADS driver: reads the INI and the project, loads the driver, opens ports
 * and devices when first needed, and reads or writes tags in batches. Open has to succeed before
 * tags are read or written. Read and Write pass items through Prepare, which resolves the tag,
 * brings its device online and fills a DCB; Run then submits the DCBs together and collects the
 * answers. An item that fails on the way gets no DCB, keeps its own reason and does not stop the
 * others. Ports, devices and settled DCBs are kept in members for reuse.
 */
#include "tools/iohost/Session.h"

#include "tools/iohost/ConnectionCause.h"

#include "ads/AdsErrors.h"
#include "hostif/SettingKeys.h"

#include "hostif/VKRegion.h"
#include "host/TestHooks.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <strings.h>

namespace iohost {
namespace {

constexpr const char* kDefaultBoard = "ADSBOARD";
constexpr uint8_t kHostTraceErrors = 2; // SetTrace mode: the lines of the error bit

// Resolve and Statistics append file names straight to the run folder, so it must end in a
// separator. An empty path stays empty, as a lone slash would mean the root.
std::string WithSlash(std::string s)
{
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
    return s;
}

bool IsQueuedAnswer(const DCB* pDcb) { return pDcb && pDcb->DriverError == 0; }

// An empty result means that the folder is set and exists. Open fails on a problem only when the
// symbol tables are wanted; otherwise it keeps the text and goes on.
std::string DataProblem(const std::string& strData, const std::string& strIni)
{
    std::error_code ec;
    const char* pszNone = ": the driver writes no ADS.log and no symbol cache file";
    if (strData.empty()) return "[VKEDIT] DATA is not set in " + strIni + pszNone;
    if (!std::filesystem::is_directory(plat::PathFromNarrow(plat::NativePath(strData.c_str())), ec))
        return "the DATA folder " + strData + " ([VKEDIT] DATA) does not exist" + pszNone;
    return std::string();
}

} // namespace

CSession::CSession(SessionOptions options) : m_options(std::move(options)) {}

CSession::~CSession()
{
    // A port that failed to open is in the map as -1 and has no channel to close. Channels are
    // closed before the engine shuts down.
    for (const auto& [strPort, nChannel] : m_openPorts)
        if (nChannel >= 0) m_engine.CloseChannel(nChannel);
    m_engine.Shutdown();
}

void CSession::Say(const std::string& strWhat) const
{
    if (m_options.progress) m_options.progress(strWhat);
}

std::string CSession::DataFolder() const
{
    return VkGetProfileString("VKEDIT", "DATA", "");
}

// The order matters: paths are made absolute, the working folder changes, the INI is named to the
// host library, and only then are settings read.
bool CSession::Open(std::string& strError)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Paths go to the driver and the host's INI reader in the narrow encoding of their file calls.
    fs::path ini = fs::absolute(plat::PathFromNarrow(m_options.strIni), ec);
    const std::string strIni = plat::NarrowPath(ini);
    if (!fs::is_regular_file(ini, ec)) {
        strError = "no INI file " + strIni + " (give one with --ini)";
        return false;
    }
    // A driver given with a path is made absolute before the working folder changes, or it would
    // be looked for relative to the INI's folder. A bare file name is passed on unchanged.
    std::string strDriver = m_options.strDriver;
    if (strDriver.find_first_of("/\\") != std::string::npos)
        strDriver = plat::NarrowPath(fs::absolute(plat::PathFromNarrow(strDriver), ec));
    // Relative folders of the INI are taken relative to its own folder, by the driver too.
    fs::current_path(ini.parent_path(), ec);
    // Has to come before the first setting is read, which DataFolder does on the next line.
    VkTestSetIniPath(strIni.c_str());
    m_strDataProblem = DataProblem(DataFolder(), strIni);
    if (m_options.bKeepSymbolTables && !m_strDataProblem.empty()) {
        strError = m_strDataProblem + ", and the PLC's symbol tables are read from that cache";
        return false;
    }

    // The tags come from the folder the driver scans: [ADS] AltRunPath replaces [VKEDIT] RUN.
    std::string strRun = VkGetProfileString("ADS", "AltRunPath", "");
    // Kept for the error text, so that it names the setting the folder really came from.
    const char* pszRunKey = strRun.empty() ? "[VKEDIT] RUN" : "[ADS] AltRunPath";
    if (strRun.empty()) strRun = VkGetProfileString("VKEDIT", "RUN", "");
    if (strRun.empty()) {
        strError = strIni + " names no project folder: [VKEDIT] RUN=...";
        return false;
    }
    if (!m_project.Load(WithSlash(strRun), strError)) {
        strError += std::string(" (the project folder ") + pszRunKey + " of " + strIni + ")";
        return false;
    }
    m_strServer = m_options.strServer.empty() ? m_project.DefaultServer() : m_options.strServer;
    if (m_strServer.empty()) {
        strError = "ports.dbf in " + strRun + " has no port, so no I/O server name (give one with --server)";
        return false;
    }

    // Set before LoadAndStart, so that the driver finds these values from its first read on.
    if (m_options.bKeepSymbolTables) {
        // The driver reads its settings per port ([ADS], then [ADS.<port>]), so both are given.
        VkTestSetSetting("ADS", "StoreSymbolTableFile", "1");
        for (const PortRow& p : m_project.PortsOf(m_strServer))
            VkTestSetSetting(("ADS." + p.strName).c_str(), "StoreSymbolTableFile", "1");
    }
    Say("loading the driver");
    if (!m_engine.LoadAndStart(strDriver, strError)) return false;
    std::vector<host::BoardSpec> boards;
    std::vector<host::PortSpec> ports;
    std::set<std::string> boardNames;
    for (const PortRow& p : m_project.PortsOf(m_strServer)) {
        std::string strBoard = p.strBoard.empty() ? kDefaultBoard : p.strBoard;
        // Ports may share a board, and insert().second is true only the first time: two ports on
        // ADSBOARD give one board and two ports.
        if (boardNames.insert(strBoard).second) boards.push_back({m_strServer, strBoard, "ADS"});
        ports.push_back({m_strServer, p.strName, strBoard});
    }
    host::BoardsResult result = m_engine.InitBoards(m_strServer, boards, ports);
    if (result.wGenericError != 0) {
        strError = "the driver refused the boards and ports of I/O server '" + m_strServer + "'" + LogHint();
        return false;
    }
    return true;
}

// Opens a port at most once per session. A failed open is kept too, as channel -1 with its error,
// so later tags on that port do not wait for the time-out again.
bool CSession::EnsurePort(const std::string& strPort, int16_t& nChannel, uint32_t& dwError)
{
    auto it = m_openPorts.find(strPort);
    if (it == m_openPorts.end()) {
        Say("opening port " + strPort);
        size_t nDevices = m_project.DevicesOn(strPort, m_strServer).size();
        host::OpenedPort port = m_engine.OpenPort(strPort, static_cast<int16_t>(std::max<size_t>(nDevices, 1)), m_options.dwTimeoutMs);
        // The channel number counts only once the open is answered without an error; otherwise the
        // port is recorded as -1.
        bool bOpen = port.pDcb && m_engine.IsAnswered(port.pDcb) && port.pDcb->DriverError == 0;
        m_portErrors[strPort] = port.pDcb ? port.pDcb->DriverError : 0;
        it = m_openPorts.emplace(strPort, bOpen ? port.pDcb->Channel : int16_t(-1)).first;
    }
    nChannel = it->second;
    dwError = m_portErrors[strPort];
    return nChannel >= 0;
}

// The result is kept by device name, failures included: a device that did not come online is not
// tried again here, and later tags on it get the same error and cause.
CSession::OpenDevice CSession::EnsureDevice(const DeviceRow& device)
{
    auto it = m_devices.find(device.strName);
    if (it != m_devices.end()) return it->second;
    OpenDevice d;
    if (EnsurePort(device.strPort, d.nChannel, d.dwError)) {
        Say("waiting for I/O device " + device.strName + " (ADDR '" + device.strAddress + "') to come online");
        // The driver's error lines while the device comes online tell why a PLC is not reached.
        m_engine.ClearTraceLines();
        m_engine.SetTrace(d.nChannel, kHostTraceErrors);
        DCB* pDcb = m_engine.InitUnit(d.nChannel, {m_strServer, device.strName, static_cast<int16_t>(device.nNumber),
                                                    device.strAddress}, m_options.dwTimeoutMs);
        m_engine.SetTrace(d.nChannel, kHostTraceErrors, false);
        // Without an answer, DriverError and Unit are not read; kNoAnswer takes the place of the
        // error, and Prepare turns it into a time-out.
        if (!m_engine.IsAnswered(pDcb)) {
            d.dwError = kNoAnswer;
        } else {
            d.dwError = pDcb->DriverError;
            d.nUnit = pDcb->Unit;
        }
        // The cause is worked out from the trace lines, so this must happen before they are
        // cleared.
        if (d.dwError != 0) d.strCause = DescribeUnreachable(device.strPort);
        m_engine.ClearTraceLines();
    }
    m_devices[device.strName] = d;
    return d;
}

std::string CSession::LogHint() const
{
    if (ReadNumberSetting(nullptr, "TraceToLogFile") != 0) return " (see " + DataFolder() + "ADS/ADS.log)";
    return " (the driver writes why into ADS.log with TraceToLogFile=1 in [ADS])";
}

// Works without opening the port, from its name and the settings alone. The first remark is the
// transport; the others are what CheckChannelSettings returns.
std::vector<std::string> CSession::SettingRemarks(const std::string& strPort) const
{
    auto pProfile = std::make_unique<ChannelProfile>();
    std::snprintf(pProfile->portName, sizeof pProfile->portName, "%s", strPort.c_str());
    CSettingsSnapshot settings(pProfile.get()); // read as the driver's open reads them
    std::vector<std::string> remarks = {"port " + strPort + ": transport " + DescribeTransportChoice(pProfile.get())};
    for (const std::string& strRemark : CheckChannelSettings(pProfile.get(), ""))
        remarks.push_back("port " + strPort + ": " + strRemark);
    return remarks;
}

// Depends on the trace lines gathered during InitUnit. An empty result means that they gave no
// cause; for a port not in the project the cause comes without the router description.
std::string CSession::DescribeUnreachable(const std::string& strPort) const
{
    std::vector<std::string> lines;
    for (const host::HostTraceLine& line : m_engine.TraceLines()) lines.push_back(line.strText);
    std::string strCause = ConnectionCause(lines);
    const PortRow* pPort = m_project.FindPort(strPort);
    if (strCause.empty() || !pPort) return strCause;
    return RouterDescription(*pPort) + ": " + strCause;
}

// Checks the selector text, the tag, the selected range and the device in that order and leaves
// the first failure in strWhy. It does not contact the driver, so Unservable can check tags
// without a connection.
bool CSession::Resolve(Request& r, const std::string& strSelector) const
{
    r.outcome.strTag = strSelector;
    std::optional<TagSelector> sel = ParseTagSelector(strSelector);
    r.pTag = sel ? m_project.FindTag(sel->strName) : nullptr;
    if (!r.pTag) {
        // A row that exists but is not served gives its own reason, such as an unsupported TYPE,
        // ahead of the plain "no tag".
        std::string strWhy = sel ? m_project.WhyNotServed(sel->strName) : std::string();
        r.outcome.strWhy = !strWhy.empty() ? strWhy
                                           : "unknown tag: no tag '" + (sel ? sel->strName : strSelector) + "' in " +
                                                 m_project.RunFolder() + "variable.dbf";
        return false;
    }
    if (!MakeDcbFields(*r.pTag, *sel, r.fields, r.outcome.strWhy)) return false;
    r.pDevice = m_project.FindDevice(r.pTag->strUnit, m_strServer);
    if (!r.pDevice) {
        r.outcome.strWhy = "unknown tag: its I/O device '" + r.pTag->strUnit + "' is not an ADS device of I/O server '" + m_strServer + "'";
        return false;
    }
    return true;
}

// An early return leaves the request without a DCB, which is how Run, NameAdsErrors and ReadBack
// know that it was not sent. bKnown is set once the tag resolves, so a device failure is reported
// as a driver error or time-out and not as an unknown tag.
void CSession::Prepare(Request& r, const std::string& strSelector)
{
    if (!Resolve(r, strSelector)) return;
    r.outcome.bKnown = true;
    OpenDevice d = EnsureDevice(*r.pDevice);
    if (d.dwError == kNoAnswer) {
        r.outcome.bTimedOut = true;
        r.outcome.strWhy = d.strCause;
        return;
    }
    r.outcome.dwError = d.dwError;
    if (d.dwError != 0) {
        // Only kErrNoAdsAccess without a cause gets a text of its own; for other errors without
        // one, FailureText shows just the number and its meaning.
        r.outcome.strWhy = d.strCause.empty() && d.dwError == kErrNoAdsAccess ? "the port did not open" + LogHint() : d.strCause;
        return;
    }
    host::TagRequest req = r.fields.request;
    req.nChannel = d.nChannel;
    req.nUnit = d.nUnit;
    req.abData = r.abWrite;
    r.pDcb = TakeDcb(req);
}

// Takes a settled DCB before asking the engine for a new one, so repeated reads do not keep adding
// them. kCmdRead is provisional: Run sets the command before submitting.
DCB* CSession::TakeDcb(const host::TagRequest& request)
{
    if (m_spareDcbs.empty()) return m_engine.NewTagDcb(kCmdRead, request);
    DCB* pDcb = m_spareDcbs.back();
    m_spareDcbs.pop_back();
    m_engine.RefillTagDcb(pDcb, kCmdRead, request);
    return pDcb;
}

// Returns just the tags that fail, in the order given; an empty result means that they all
// resolve.
std::vector<TagOutcome> CSession::Unservable(const std::vector<std::string>& tags) const
{
    std::vector<TagOutcome> outcomes;
    for (const std::string& strTag : tags) {
        Request r;
        if (!Resolve(r, strTag)) outcomes.push_back(r.outcome);
    }
    return outcomes;
}

// Submits every prepared DCB at once, so that the driver may gather reads into one request, then
// waits for the answers within the time-out; what is not answered then is cancelled. The DCBs
// whose rounds are settled are kept for the next requests.
void CSession::Run(std::vector<Request>& requests, int8_t nCmd)
{
    std::vector<DCB*> submitted;
    // A set, so that tracing is switched once per channel however many tags share it.
    std::set<int16_t> channels;
    for (const Request& r : requests)
        if (r.pDcb) channels.insert(r.pDcb->Channel);
    // Lines left from earlier work could otherwise be taken by NameAdsErrors for causes of this
    // round's failures.
    m_engine.ClearTraceLines();
    for (int16_t nChannel : channels) m_engine.SetTrace(nChannel, kHostTraceErrors);
    for (Request& r : requests) {
        if (!r.pDcb) continue;
        r.pDcb->Cmd = nCmd;
        m_engine.Submit(r.pDcb);
        submitted.push_back(r.pDcb);
    }
    Say(nCmd == kCmdRead ? "reading" : "writing");
    bool bAllAnswered = m_engine.WaitAnswers(submitted, m_options.dwTimeoutMs);
    for (Request& r : requests) {
        if (!r.pDcb) continue;
        if (!bAllAnswered && !m_engine.IsAnswered(r.pDcb)) m_engine.Cancel(r.pDcb);
        // Asked again because an answer may have come by the time Cancel returns; such a request
        // is reported with its DriverError, not as a time-out.
        if (!bAllAnswered && !m_engine.IsAnswered(r.pDcb)) {
            r.outcome.bTimedOut = true;
        } else {
            r.outcome.dwError = r.pDcb->DriverError;
            // Only a read answered without an error has a value to decode. For a write,
            // outcome.value was already filled through EncodeValue.
            if (nCmd == kCmdRead && IsQueuedAnswer(r.pDcb)) r.outcome.value = DecodeValue(r.pTag->eType, r.pDcb->Data, r.fields);
        }
        // A DCB still owed stays out of the pool, or a late answer could land in another tag's
        // request. r.pDcb goes on pointing at a DCB that is now spare, so afterwards it may be
        // tested for null but not read.
        if (bAllAnswered || !m_engine.IsOwed(r.pDcb)) m_spareDcbs.push_back(r.pDcb);
    }
    for (int16_t nChannel : channels) m_engine.SetTrace(nChannel, kHostTraceErrors, false);
    // Reads the trace lines, so it has to run before they are cleared.
    NameAdsErrors(requests);
    m_engine.ClearTraceLines();
    VkTestReset(); // the host library's record of answered errors is for tests; a long watch keeps none
}

// The driver traces a refused request with its ADS code ("AdsReadWrite: ADS error 0x701 (...) from
// 5.1.2.3.1.1:851, ..."); a failed request of that device gets the last such line of its device.
void CSession::NameAdsErrors(std::vector<Request>& requests) const
{
    std::map<std::string, std::string> lastByTarget; // "5.1.2.3.1.1:851" -> "ADS error 0x701 (...)"
    for (const host::HostTraceLine& line : m_engine.TraceLines()) {
        size_t nAt = line.strText.find("ADS error 0x"), nFrom = line.strText.find(") from ");
        if (nAt == std::string::npos || nFrom == std::string::npos) continue;
        // ") from " is 7 characters long, so the target starts at nFrom + 7 and ends before the
        // comma; the code text runs up to the bracket at nFrom. A later line for the same target
        // replaces the earlier one.
        std::string strTarget = line.strText.substr(nFrom + 7);
        lastByTarget[strTarget.substr(0, strTarget.find(','))] = line.strText.substr(nAt, nFrom + 1 - nAt);
    }
    if (lastByTarget.empty()) return;
    for (Request& r : requests) {
        if (!r.pDcb || r.outcome.Ok() || !r.outcome.strWhy.empty() || !r.pDevice) continue;
        // The colon belongs to the match: ":851" fits "5.1.2.3.1.1:851" but not a target ending in
        // ":1851".
        const std::string strPort = ":" + std::to_string(AmsPortOf(*r.pDevice));
        for (const auto& [strTarget, strCode] : lastByTarget)
            if (strTarget.size() > strPort.size() && strTarget.compare(strTarget.size() - strPort.size(), strPort.size(), strPort) == 0)
                r.outcome.strWhy = "the PLC answered " + strCode;
    }
}

// Gives one outcome per tag in the same order, failed ones included; ReadBack pairs them by index.
std::vector<TagOutcome> CSession::Read(const std::vector<std::string>& tags)
{
    std::vector<Request> requests(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) Prepare(requests[i], tags[i]);
    Run(requests, kCmdRead);
    std::vector<TagOutcome> outcomes;
    for (Request& r : requests) outcomes.push_back(r.outcome);
    return outcomes;
}

std::vector<TagOutcome> CSession::Write(const std::vector<std::string>& assignments)
{
    std::vector<Request> requests(assignments.size());
    for (size_t i = 0; i < assignments.size(); ++i) {
        Request& r = requests[i];
        // The first '=' splits, so Text=a=b writes "a=b" to Text. Without one, substr takes the
        // whole text as the tag.
        size_t eq = assignments[i].find('=');
        std::string strTag = assignments[i].substr(0, eq);
        std::optional<TagSelector> sel = ParseTagSelector(strTag);
        const TagRow* pTag = sel ? m_project.FindTag(sel->strName) : nullptr;
        DcbFields fields;
        std::string strWhy;
        if (eq == std::string::npos) {
            r.outcome.strTag = strTag;
            r.outcome.strWhy = "expected TAG=VALUE";
            continue;
        }
        // A bad value stops here, before a device is opened for it. An unknown tag or a selection
        // that does not fit goes on to Prepare, where Resolve fails and supplies the reason.
        if (pTag && MakeDcbFields(*pTag, *sel, fields, strWhy) &&
            !EncodeValue(pTag->eType, assignments[i].substr(eq + 1), fields, r.abWrite, r.outcome.value, strWhy)) {
            r.outcome.strTag = strTag;
            r.outcome.bBadValue = true;
            r.outcome.strWhy = "bad value: " + strWhy;
            continue;
        }
        Prepare(r, strTag);
    }
    Run(requests, kCmdWrite);
    ReadBack(requests);
    std::vector<TagOutcome> outcomes;
    for (Request& r : requests) outcomes.push_back(r.outcome);
    return outcomes;
}

// A write answered 0 holds what the PLC's type kept of it (saturated, cut, without its fraction):
// the tags are read once more, and a value that differs is what the PLC holds.
void CSession::ReadBack(std::vector<Request>& requests)
{
    std::vector<std::string> tags;
    std::vector<Request*> written;
    // Only writes that were sent and succeeded are read back, and tags with a special code are
    // left out. The pointers stay valid because requests is not resized.
    for (Request& r : requests)
        if (r.pDcb && r.outcome.Ok() && !r.pTag->dwSpecialCode) {
            tags.push_back(r.outcome.strTag);
            written.push_back(&r);
        }
    if (tags.empty()) return;
    // This may refill the very DCBs these writes used, so only the stored outcomes are compared
    // afterwards.
    std::vector<TagOutcome> now = Read(tags);
    // If 70000 was written and 65535 is read back, value stays 70000 and held becomes 65535. A
    // failed read-back leaves held unset and the write counted as good.
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i].Ok() && now[i].value != written[i]->outcome.value) written[i]->outcome.held = now[i].value;
}

std::vector<PortStatistics> CSession::Statistics(const std::vector<std::string>& ports)
{
    std::vector<std::string> names = ports;
    // No names given means all ports of this I/O server. A port that is unknown or gives no
    // counters still gets an entry.
    if (names.empty())
        for (const PortRow& p : m_project.PortsOf(m_strServer)) names.push_back(p.strName);
    std::vector<PortStatistics> result;
    for (const std::string& strPort : names) {
        PortStatistics stats{strPort, {}, {}};
        const PortRow* pPort = m_project.FindPort(strPort);
        if (!pPort || strcasecmp(pPort->strServer.c_str(), m_strServer.c_str()) != 0) {
            stats.strWhy = "no port '" + strPort + "' of I/O server '" + m_strServer + "' in " + m_project.RunFolder() + "ports.dbf";
            result.push_back(stats);
            continue;
        }
        // Bringing the devices online also opens the port; EnsurePort below then finds the kept
        // channel, or opens a port that has no devices.
        for (const DeviceRow& d : m_project.DevicesOn(strPort, m_strServer)) EnsureDevice(d);
        int16_t nChannel = -1;
        uint32_t dwError = 0;
        if (EnsurePort(strPort, nChannel, dwError)) {
            DCB* pDcb = m_engine.GetStatistics(nChannel, false, m_options.dwTimeoutMs);
            if (m_engine.IsAnswered(pDcb) && pDcb->DriverError == 0) {
                StatisticsBlock block;
                std::memcpy(&block, pDcb->Data, sizeof block);
                // Looks at 20 entries at most and stops early at a null name or "n/a", so entries
                // after such a gap are not listed.
                for (int i = 0; i < 20 && block.apszName[i] && strcasecmp(block.apszName[i], "n/a") != 0; ++i)
                    stats.counters.push_back({block.apszName[i], block.anCounter[i]});
            }
        }
        result.push_back(stats);
    }
    return result;
}

} // namespace iohost
