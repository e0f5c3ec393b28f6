#pragma once
// The application object that the service host creates and drives: it owns the stress tester's main
// thread, starts it at creation, stops it on pause, starts it again (re-reading the settings) on resume and
// deletes it with itself.

#include "stress_tester/stress_tester.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/service/service_application.h"
#include "vyr/lock/mutual.h"

#include <atomic>

namespace NVyr::NStressTester
{
	class CStressTesterApplication : public NService::CServiceApplication
	{
	public:
		// _EchoDescriptor: where the main thread's log lines also go as they are logged (-1: nowhere);
		// _pLogIncomplete: set when the log could not be saved whole (may be null).
		explicit CStressTesterApplication(int _EchoDescriptor = -1, std::atomic<bool> *_pLogIncomplete = nullptr);
		~CStressTesterApplication() override;

		// Pause: the main thread ends after stopping its clients and closing its session.
		void f_Stop() override;
		// Resume: the main thread starts over from the settings file.
		void f_Start() override;
		// Logs the control and its cause in the tester's log.
		void f_ControlReceived(char const *_pControl, char const *_pCause) override;

	private:
		NPtr::TCUniquePointer<CStressTester> m_pMainThread;
		// Held while the main thread is created or deleted.
		NThread::TMutual<> m_Lock{};
	};

	// A run that ended well but whose log lines could not all be saved (said on standard error).
	inline constexpr int mc_LogIncompleteExitCode = 3;

	// The program's entry: the service host with the stress tester's names and callbacks, run for the action
	// of the command line. Returns 0 on success; 1 when the action failed (after its line), 2 for an option
	// the program does not know (after the option list) or a settings name that is a path or a file name
	// (after a line that says so; nothing runs either way), mc_LogIncompleteExitCode.
	int fg_Main(void *_pInstance);
}
