// The framework's module state and application object, as far as the library reads them. The state
// itself lives in the platform layer (platform/Module.h): every export makes the library's state
// current with a CModuleStateGuard; any other thread, the library's own included, sees the process's
// base state, which has an application object only when the host is a framework application
// (platform::SetBaseStateHasApp decides; by default it has one). Log lines are written only while the
// calling thread's state has an application object.
#pragma once
#include <string>

#include "platform/Module.h"

using CModuleStateGuard = platform::ScopedModuleState;

// True when the calling thread's module state has an application object.
inline bool HasCurrentApp() { return platform::CurrentStateHasApp(); }

// The framework's application class: the library's application object derives from it. It takes the
// module name and the help-file path (the module file's full path with the extension .HLP) when made.
class CFrameworkApp {
 public:
  CFrameworkApp();
  virtual ~CFrameworkApp() = default;
  CFrameworkApp(const CFrameworkApp&) = delete;
  CFrameworkApp& operator=(const CFrameworkApp&) = delete;

  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return 0; }

  const std::string& GetHelpFilePath() const { return m_strHelpFilePath; }
  const std::string& GetAppName() const { return m_strAppName; }

 protected:
  std::string m_strHelpFilePath;
  std::string m_strAppName;
};
