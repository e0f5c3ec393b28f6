#pragma once
// The application that the service host drives: the host creates it through the settings' callback, owns
// it, pauses and resumes it, and deletes it through the virtual destructor when the program or the service
// ends. Pause and resume do nothing here; an application overrides what it supports.

namespace NVyr::NService
{
	class CServiceApplication
	{
	public:
		virtual ~CServiceApplication() = default;
		// Pause: returns when the application's work has stopped.
		virtual void f_Stop() {}
		// Resume after a pause.
		virtual void f_Start() {}
		// Answers true; nothing calls it. It keeps its slot, between f_Start and f_ControlReceived.
		[[nodiscard]] virtual bool f_Query() { return true; }
		// Told before a stop, pause or resume is acted on: which ("Stop", "Pause", "Resume") and what asked
		// for it (the signal's name). Nothing here.
		virtual void f_ControlReceived(char const *_pControl, char const *_pCause) { (void)_pControl, (void)_pCause; }
	};
}
