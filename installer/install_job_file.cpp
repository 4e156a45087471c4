/*
 * Turns a job XML text into typed records held in two sets, install and uninstall. Control runs
 * from ParseFile through ParseText to ParseDocument, which hands the install and uninstall
 * elements to ParseJobElement; that finds the groups, and ParseGroup runs the matching reader on
 * the entries. A reader copies attributes into local UTF-8 strings, checks them and fills a
 * record, which joins the list if the reader answers true. A failure can be recorded again at
 * group, element and document level, so one bad entry may leave several records. Entries read
 * before the failure stay in the sets, so callers must look at the returned bool.
 */
#include "installer/install_job_file.h"

#include "installer/install_error.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tinyxml2.h>

using tinyxml2::XMLElement;

namespace {

// Ties the parser's records to the job_file context, so that the readers pass just a code and a
// text.
void job_error(uint32_t code, const char* message) { ErrorOccur(code, install_context::job_file, message); }

// An attribute's text; absent leaves `out` unchanged.
void GetAttributeText(const XMLElement& element, const char* name, std::string& out) {
    if (const char* value = element.Attribute(name)) out = value;
}

// Stores the converted text unless it is empty (an absent or empty attribute
// keeps the field's default).
void store(const std::string& text, CStdString& field) {
    if (!text.empty()) field.Assign(FromUtf8(text));
}

// The deepest element nesting of an XML text, counted from its tags before
// parsing, so that a hostile document cannot drive the reader's recursion.
bool nesting_within(std::string_view xml, int limit) {
    // Open elements at the current position: for "<a><b/></a>" it goes to 1, stays 1 at b, and
    // returns to 0.
    int depth = 0;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty text.
    for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
        if (xml[i] != '<') continue;
        const char next = xml[i + 1];
        if (next == '/') {
            // Stops at zero, so surplus closing tags cannot lend extra depth to the elements after
            // them.
            if (depth > 0) --depth;
        } else if (next != '!' && next != '?') {
            std::size_t close = xml.find('>', i);
            if (close == std::string_view::npos) return true;  // the reader reports it
            // A slash right before '>' closes the element in place and adds no level. With a limit
            // of 64 the 65th open level answers false.
            if (xml[close - 1] != '/' && ++depth > limit) return false;
            i = close;
        }
    }
    return true;
}

// Fills the record before the op is judged; that is harmless because ParseGroup drops the record
// when the answer is false.
bool ParseFileJob(const XMLElement& element, FileOpJob& job) {
    std::string name, op, src, dest, destname, optional;
    GetAttributeText(element, "name", name);
    GetAttributeText(element, "op", op);
    GetAttributeText(element, "src", src);
    GetAttributeText(element, "dest", dest);
    GetAttributeText(element, "destname", destname);
    GetAttributeText(element, "optional", optional);
    if (op.empty()) {
        job_error(install_code::job_file_invalid, "File job has no op");
        return false;
    }
    store(name, job.name);
    store(src, job.src);
    store(dest, job.dest);
    store(destname, job.destname);
    int number = 0;
    // Text that does not start with a number, such as "yes", leaves the default 0, while "1x"
    // still gives 1.
    if (!optional.empty() && std::sscanf(optional.c_str(), "%d", &number) == 1) job.optional = number;

    // Spelling counts: "addDir" is known here but "adddir" is not, although the registry reader
    // below uses the lower-case form.
    if (op == "add") job.op = FileOp::add;
    else if (op == "remove") job.op = FileOp::remove;
    else if (op == "addDir") job.op = FileOp::addDir;
    else if (op == "removeDir") job.op = FileOp::removeDir;
    else if (op == "move") job.op = FileOp::move;
    else if (op == "unzip") job.op = FileOp::unzip;
    else {
        job.op = FileOp::NONE;
        job_error(install_code::job_file_invalid, "File job op is unknown");
        return false;
    }
    // The attributes an op needs are tested on the raw strings. A move without destname is
    // refused, while for the other ops destname may be absent. A missing attribute gets no record
    // of its own here; ParseGroup records the failed entry.
    switch (job.op) {
        case FileOp::add:
        case FileOp::unzip: return !dest.empty() && !src.empty() && !name.empty();
        case FileOp::remove: return !dest.empty() && !name.empty();
        case FileOp::move: return !dest.empty() && !destname.empty() && !src.empty() && !name.empty();
        case FileOp::addDir:
        case FileOp::removeDir: return !dest.empty();
        case FileOp::NONE: break;
    }
    return false;
}

// Checks op, root, path and tarnDir before anything is stored. An empty key passes at this stage;
// AddKey and RemoveKey refuse it when the job runs.
bool ParseRegJob(const XMLElement& element, RegOpJob& job) {
    std::string op, root, path, tarnDir, key, value, type;
    GetAttributeText(element, "op", op);
    GetAttributeText(element, "root", root);
    GetAttributeText(element, "path", path);
    GetAttributeText(element, "tarnDir", tarnDir);
    GetAttributeText(element, "key", key);
    GetAttributeText(element, "value", value);
    GetAttributeText(element, "type", type);
    if (op.empty() || root.empty() || path.empty() || tarnDir.empty()) {
        job_error(install_code::job_file_invalid, "Reg job has no op, or root, or path or tarn-dir");
        return false;
    }
    if (op == "adddir") job.op = RegOp::adddir;
    else if (op == "addkey") job.op = RegOp::addkey;
    else if (op == "removedir") job.op = RegOp::removedir;
    else if (op == "removekey") job.op = RegOp::removekey;
    else {
        job.op = RegOp::NONE;
        job_error(install_code::job_file_invalid, "Reg job's operation is unknown");
        return false;
    }
    if (root == "hkcr") job.root = RegRoot::hkcr;
    else if (root == "hkcu") job.root = RegRoot::hkcu;
    else if (root == "hklm") job.root = RegRoot::hklm;
    else {
        job_error(install_code::job_file_invalid, "Reg job's registry root is unknown");
        return false;
    }
    // An unknown or absent type is read as string rather than refused, so a job that was read
    // successfully does not keep RegValueType::none.
    if (type == "stringlist") job.type = RegValueType::stringlist;
    else if (type == "dword") job.type = RegValueType::dword;
    else job.type = RegValueType::string;
    store(key, job.key);
    store(value, job.value);
    store(path, job.path);
    store(tarnDir, job.tarnDir);
    return true;
}

// One of target and linkFile is enough here, because the ops differ in what they use: the folder
// ops work on target, remove works on linkFile, and add takes both.
bool ParseShortCutJob(const XMLElement& element, ShortCutOpJob& job) {
    std::string op, target, args, linkFile, description, showMode, currDir, iconFile, iconIdx, needAppID;
    GetAttributeText(element, "op", op);
    GetAttributeText(element, "target", target);
    GetAttributeText(element, "args", args);
    GetAttributeText(element, "linkFile", linkFile);
    GetAttributeText(element, "description", description);
    GetAttributeText(element, "showMode", showMode);
    GetAttributeText(element, "currDir", currDir);
    GetAttributeText(element, "iconFile", iconFile);
    GetAttributeText(element, "iconIdx", iconIdx);
    GetAttributeText(element, "needAppID", needAppID);
    if (op.empty() || (target.empty() && linkFile.empty())) {
        job_error(install_code::job_file_invalid, "ShortCut job has no op, or target, or link URL");
        return false;
    }
    if (op == "add") job.op = ShortCutOp::add;
    else if (op == "remove") job.op = ShortCutOp::remove;
    else if (op == "addDir") job.op = ShortCutOp::addDir;
    else if (op == "removeDir") job.op = ShortCutOp::removeDir;
    else {
        job.op = ShortCutOp::NONE;
        job_error(install_code::job_file_invalid, "ShortCut job's operation is unknown");
        return false;
    }
    // Just these three texts are taken, and subtracting '0' turns "3" into 3. Anything else, "03"
    // included, keeps the default 1.
    if (showMode == "1" || showMode == "3" || showMode == "7") job.showMode = showMode[0] - '0';
    // The match is exact, so "true" or "01" leaves the flag false.
    job.needAppID = needAppID == "1";
    if (!iconIdx.empty()) {
        // strtol reads leading digits and stops, so "2,x" gives 2 and "abc" gives 0, which is also
        // the field's default.
        const long index = std::strtol(iconIdx.c_str(), nullptr, 10);
        job.iconIdx = static_cast<int32_t>(index);
    }
    store(target, job.target);
    store(args, job.args);
    store(linkFile, job.linkFile);
    store(description, job.description);
    store(currDir, job.currDir);
    store(iconFile, job.iconFile);
    return true;
}

bool ParseTermProcessJob(const XMLElement& element, KillProcessJob& job) {
    std::string name;
    GetAttributeText(element, "name", name);
    if (name.empty()) {
        job_error(install_code::job_file_invalid, "term process job has no name");
        return false;
    }
    std::u16string converted;
    // ChA2W is used in place of store because it reports whether the conversion worked, and a
    // failed one must drop the entry.
    if (!ChA2W(name.c_str(), converted)) {
        job_error(install_code::create_or_convert_failed, "UTF82Unicode Failed");
        return false;
    }
    job.name.Assign(converted);
    return true;
}

// Runs `read` over the group's direct children of the given element name and appends the good
// records in document order. A failed entry does not end the loop: of three entries with a bad
// second one, the first and third are stored and the answer is false. An empty group answers true.
template <typename Job, typename Reader>
bool ParseGroup(const XMLElement& group, const char* elementName, std::vector<Job>& list, Reader read,
                const char* failure) {
    bool ok = true;
    for (const XMLElement* e = group.FirstChildElement(elementName); e != nullptr;
         e = e->NextSiblingElement(elementName)) {
        // A fresh record for each entry, so that attributes absent here start from the defaults
        // and not from the entry before.
        Job job;
        if (read(*e, job)) {
            list.push_back(std::move(job));
        } else {
            job_error(install_code::job_file_invalid, failure);
            ok = false;
        }
    }
    return ok;
}

bool ParseFileJobs(const XMLElement& group, std::vector<FileOpJob>& list) {
    return ParseGroup(group, "file", list, ParseFileJob, "Failed to parse file job");
}

bool ParseRegJobs(const XMLElement& group, std::vector<RegOpJob>& list) {
    return ParseGroup(group, "reg", list, ParseRegJob, "Failed to parse reg job");
}

bool ParseShortCutJobs(const XMLElement& group, std::vector<ShortCutOpJob>& list) {
    return ParseGroup(group, "shortcut", list, ParseShortCutJob, "Failed to parse short cut job");
}

bool ParseTermProcessJobs(const XMLElement& group, std::vector<KillProcessJob>& list) {
    return ParseGroup(group, "process", list, ParseTermProcessJob, "Failed to parse term process job");
}

// The element's outcome is that of the last group present.
bool ParseJobElement(const XMLElement& element, InstallJobSet& set, bool withProcesses, const char* fileFail,
                     const char* regFail, const char* shortcutFail, const char* processFail) {
    // Starts true, so an element without any known group counts as read. Each group found
    // overwrites it: a failed fileop followed by a good regop answers true, and the failure then
    // shows in the records.
    bool result = true;
    // FirstChildElement finds one group per name, so a second fileop inside the same element is
    // passed over.
    if (const XMLElement* g = element.FirstChildElement("fileop")) {
        result = ParseFileJobs(*g, set.fileJobs);
        if (!result) job_error(install_code::job_file_invalid, fileFail);
    }
    if (const XMLElement* g = element.FirstChildElement("regop")) {
        result = ParseRegJobs(*g, set.regJobs);
        if (!result) job_error(install_code::job_file_invalid, regFail);
    }
    if (const XMLElement* g = element.FirstChildElement("shortcutop")) {
        result = ParseShortCutJobs(*g, set.shortcutJobs);
        if (!result) job_error(install_code::job_file_invalid, shortcutFail);
    }
    // A killprocess group in the install element is ignored without a record, because install
    // passes false here.
    if (withProcesses) {
        if (const XMLElement* g = element.FirstChildElement("killprocess")) {
            result = ParseTermProcessJobs(*g, set.processJobs);
            if (!result) job_error(install_code::job_file_invalid, processFail);
        }
    }
    return result;
}

}  // namespace

void InstallJobSet::Clear() {
    fileJobs.clear();
    regJobs.clear();
    shortcutJobs.clear();
    processJobs.clear();
}

// The last message may be null because it is used only when withProcesses is true.
bool InstallJobFile::ParseInstallJobs(const XMLElement& element) {
    return ParseJobElement(element, install, false, "Failed to parse file jobs for install",
                           "Failed to parse registry jobs for install", "Failed to parse Shortcut jobs for install",
                           nullptr);
}

bool InstallJobFile::ParseUninstallJobs(const XMLElement& element) {
    return ParseJobElement(element, uninstall, true, "Failed to parse file jobs for uninstall",
                           "Failed to parse registry jobs for uninstall",
                           "Failed to parse Shortcut jobs for uninstall",
                           "Failed to parse Term process jobs for uninstall");
}

// The root's name is not checked, and either child may be absent. If install fails, the uninstall
// element is not read and its set stays empty.
bool InstallJobFile::ParseDocument(tinyxml2::XMLDocument& document) {
    const XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        job_error(install_code::job_file_invalid, "No root");
        return false;
    }
    if (const XMLElement* e = root->FirstChildElement("install")) {
        if (!ParseInstallJobs(*e)) {
            job_error(install_code::job_file_invalid, "Fail to parse install job");
            return false;
        }
    }
    if (const XMLElement* e = root->FirstChildElement("uninstall")) {
        if (!ParseUninstallJobs(*e)) {
            job_error(install_code::job_file_invalid, "Fail to parse Uninstall job");
            return false;
        }
    }
    return true;
}

bool InstallJobFile::ParseText(std::string_view xml) {
    // Emptied before any check, so a failed call leaves no jobs from an earlier document behind.
    install.Clear();
    uninstall.Clear();
    tinyxml2::XMLDocument document;
    // The order matters: the nesting count must come first, since || then keeps Parse from running
    // on a text that is too deep.
    if (!nesting_within(xml, kMaxJobFileDepth) || document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        job_error(install_code::job_file_invalid, "File cannot be parsed");
        return false;
    }
    return ParseDocument(document);
}

bool InstallJobFile::ParseFile(const char* path) {
    // ParseText clears the sets as well, but the early returns below do not get that far.
    install.Clear();
    uninstall.Clear();
    if (path == nullptr) {
        job_error(install_code::missing_input, "File path is NULL");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Streaming an empty buffer sets the fail bit, so an empty file ends here just like one that
    // cannot be opened.
    if (!in || !(text << in.rdbuf())) {
        job_error(install_code::job_file_invalid, "File cannot be parsed");
        return false;
    }
    return ParseText(text.str());
}

std::u16string ExpandFolderVariables(std::u16string_view text, const std::vector<FolderVariable>& variables) {
    CStdString out(text);
    // Because the variables run one after another over the same text, a value inserted by one can
    // be expanded by a later one. With "$a$" set to "$b$x" and then "$b$" set to "c", the text
    // "$a$" ends as "cx"; in the reverse order it ends as "$b$x".
    for (const auto& v : variables) out.Replace(v.name, v.value);
    return out.Str();
}
