#pragma once
// A server on loopback, in the test's own process, that logs one client at a time in and answers its calls
// as the test says: the answers the test server never gives (hostile counts, unknown results, silence).

#include "sdk/protocol/frame.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace NVyr::NSdkTest
{
	class CFakeServer
	{
	public:
		// The body of the reply to one call (the bytes after the header, result first), or none to stay silent.
		using FAnswer = std::function<std::optional<std::vector<uint8_t>>(NSdk::NProtocol::EMessage _Message, std::vector<uint8_t> const &_Body)>;

		// How the server meets a login.
		enum class ELogin
		{
			mc_Answer, // answers at once
			mc_Trickle, // answers a byte at a time
			mc_TrickleSlowly, // answers a byte every 100 ms
			mc_Silent, // never answers
			mc_Close, // closes the connection
			mc_HalfThenClose, // sends half the answer, then closes
			mc_UnknownMessage // answers with a frame of no known message
		};

		// Every login gets _LoginResult and resource 1.
		explicit CFakeServer(FAnswer _fAnswer, int32_t _LoginResult = 0, ELogin _Login = ELogin::mc_Answer);
		~CFakeServer();
		CFakeServer(CFakeServer const &) = delete;
		CFakeServer &operator=(CFakeServer const &) = delete;

		[[nodiscard]] uint32_t f_GetPort() const noexcept { return m_Port; }
		// Calls answered or left silent so far (logins and pings not counted).
		[[nodiscard]] uint32_t f_GetCalls() const noexcept { return m_nCalls.load(); }

	private:
		void fp_Run();
		void fp_Serve(int _Peer);

		FAnswer m_fAnswer;
		int32_t m_LoginResult;
		ELogin m_Login;
		int m_Listen = -1;
		uint32_t m_Port = 0;
		std::atomic<bool> m_bStop{false};
		std::atomic<uint32_t> m_nCalls{0};
		std::thread m_Thread;
	};

	// Builds a reply body field by field.
	class CBodyBuilder
	{
	public:
		CBodyBuilder &f_U32(uint32_t _Value)
		{
			// Grown then copied: g++ 12 under ASan misreads a range insert into an empty vector as an overflow.
			size_t const At = m_Bytes.size();
			m_Bytes.resize(At + 4);
			std::memcpy(m_Bytes.data() + At, &_Value, 4);
			return *this;
		}
		CBodyBuilder &f_I32(int32_t _Value) { return f_U32(uint32_t(_Value)); }
		[[nodiscard]] std::vector<uint8_t> f_Get() const { return m_Bytes; }
		operator std::optional<std::vector<uint8_t>>() const { return m_Bytes; }

	private:
		std::vector<uint8_t> m_Bytes;
	};
}
