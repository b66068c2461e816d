// Endpoint factories: the one place that knows every kind of endpoint.
#pragma once

class CPelkServer;
class CPelkFileTransfer;
class CPelkPeer;
class CPelkMessageStream;
class CPelkMessageServerApi;
class CRelayServer;
class CPunchServer;

CPelkServer* CreatePelkServer();
CPelkFileTransfer* CreatePelkFileTransfer();
CPelkPeer* CreatePelkPeer();
CPelkMessageStream* CreatePelkMessageStream();
// The message server's message interface, not the start of the object.
CPelkMessageServerApi* CreatePelkMessageServer();
CRelayServer* CreateRelayServer();
CPunchServer* CreatePunchServer();
