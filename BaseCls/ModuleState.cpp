/*
 * Names the application after its module file, so /opt/tool.exe gives tool.
 */
#include "BaseCls/ModuleState.h"

namespace {

std::string ModuleNameFromPath(const std::string& strPath) {
  size_t nStart = strPath.find_last_of("/\\");
  nStart = nStart == std::string::npos ? 0 : nStart + 1;
  size_t nDot = strPath.rfind('.');
  // A dot in a directory name, as in /a.b/tool, is not an extension.
  if (nDot == std::string::npos || nDot < nStart) nDot = strPath.size();
  return strPath.substr(nStart, nDot - nStart);
}

}  // namespace

CFrameworkApp::CFrameworkApp()
    : m_strHelpFilePath(platform::HelpFilePath()), m_strAppName(ModuleNameFromPath(platform::ModuleFilePath())) {}
