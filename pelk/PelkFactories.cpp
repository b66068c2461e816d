// Endpoint factories and the address helper. Endpoints not yet part of the build report that
// nothing could be made.
#include <new>

#include "pelk/file/FileTransfer.h"
#include "pelk/endpoint/PelkPeer.h"
#include "pelk/endpoint/PelkServer.h"
#include "pelk/PelkFactories.h"
#include "pelk/punch/PunchServer.h"
#include "pelk/relay/RelayServer.h"

CPelkServer* CreatePelkServer() { return new (std::nothrow) CPelkServer(); }
CPelkFileTransfer* CreatePelkFileTransfer() { return new (std::nothrow) CPelkFileTransfer(); }
CPelkPeer* CreatePelkPeer() { return new (std::nothrow) CPelkPeer(); }
CPelkMessageStream* CreatePelkMessageStream() { return nullptr; }
CPelkMessageServerApi* CreatePelkMessageServer() { return nullptr; }
CRelayServer* CreateRelayServer() { return new (std::nothrow) CRelayServer(); }
CPunchServer* CreatePunchServer() { return new (std::nothrow) CPunchServer(); }
