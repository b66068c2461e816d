// The root of the framework-style object classes that the library keeps (lists of CObject pointers).
#pragma once

class CObject {
 public:
  CObject() = default;
  virtual ~CObject() = default;
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
  // The framework's default hooks; they do nothing here.
  virtual bool IsSerializable() const { return false; }
  virtual void AssertValid() const {}
};
