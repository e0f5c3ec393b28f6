#pragma once
// Waiting for a library thread to reach a state, bounded: a thread that never gets there fails the test
// instead of hanging it.

#include "vyr/thread/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace NVyrTest
{
	// Whether _Thread reached _State within 10 s.
	inline ::testing::AssertionResult fg_WaitForState(NVyr::NThread::CThread &_Thread, NVyr::NThread::CThread::EState _State)
	{
		for (int i = 0; i < 10000 && _Thread.f_GetState() != _State; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		auto const State = _Thread.f_GetState();
		if (State == _State)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << "state " << int64_t(State) << " after 10 s, not " << int64_t(_State);
	}
}
