// Endpoint factories.
#include <new>

#include "pelk/file/FileTransfer.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/PelkFactories.h"
#include "pelk/message/PelkMessageServer.h"
#include "pelk/message/PelkMessageStream.h"
#include "pelk/punch/PunchServer.h"
#include "pelk/relay/RelayServer.h"

// With std::nothrow a failed allocation gives null instead of throwing, so the result needs a test
// before use. An exception from the constructor itself would still reach the caller.
CPelkServer* CreatePelkServer() { return new (std::nothrow) CPelkServer(); }
CPelkFileTransfer* CreatePelkFileTransfer() { return new (std::nothrow) CPelkFileTransfer(); }
CPelkPeer* CreatePelkPeer() { return new (std::nothrow) CPelkPeer(); }
CPelkMessageStream* CreatePelkMessageStream() { return new (std::nothrow) CPelkMessageStream(); }
CPelkMessageServerApi* CreatePelkMessageServer() {
  CPelkMessageServer* pServer = new (std::nothrow) CPelkMessageServer();
  // The cast may move the pointer to the interface's place inside the object, so the result must
  // not be reinterpreted as a CPelkMessageServer address.
  return pServer != nullptr ? static_cast<CPelkMessageServerApi*>(pServer) : nullptr;
}
CRelayServer* CreateRelayServer() { return new (std::nothrow) CRelayServer(); }
CPunchServer* CreatePunchServer() { return new (std::nothrow) CPunchServer(); }
