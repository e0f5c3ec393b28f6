#pragma once
// Scope guard: runs a clean-up on one guarded thing when the scope is left by any way, unless a success
// path released it first. Two words: {pointer to the thing, armed flag}.
//
// The clean-up is a type whose call operator either takes a pointer to the thing (a policy:
// TCOnScopeExit<CCloseHandle> Guard(&Handle)) or takes nothing, in which case the thing is the clean-up
// closure itself (auto fUndo = [&] {...}; TCOnScopeExit Guard(&fUndo)).

#include <cstdint>
#include <type_traits>

namespace NVyr::NFunctional
{
	namespace NPrivate
	{
		template <typename t_CClosure, typename t_FCall>
		struct TCCleanupThing;
		template <typename t_CClosure, typename t_CReturn, typename t_CClass>
		struct TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() const>
		{
			using CType = t_CClosure;
			static constexpr bool mc_bClosure = true;
		};
		template <typename t_CClosure, typename t_CReturn, typename t_CClass>
		struct TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)()> : TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() const>
		{
		};
		template <typename t_CClosure, typename t_CReturn, typename t_CClass>
		struct TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() const noexcept> : TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() const>
		{
		};
		template <typename t_CClosure, typename t_CReturn, typename t_CClass>
		struct TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() noexcept> : TCCleanupThing<t_CClosure, t_CReturn (t_CClass::*)() const>
		{
		};
		template <typename t_CPolicy, typename t_CReturn, typename t_CClass, typename t_CThing>
		struct TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) const>
		{
			using CType = t_CThing;
			static constexpr bool mc_bClosure = false;
		};
		template <typename t_CPolicy, typename t_CReturn, typename t_CClass, typename t_CThing>
		struct TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *)> : TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) const>
		{
		};
		template <typename t_CPolicy, typename t_CReturn, typename t_CClass, typename t_CThing>
		struct TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) const noexcept>
			: TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) const>
		{
		};
		template <typename t_CPolicy, typename t_CReturn, typename t_CClass, typename t_CThing>
		struct TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) noexcept>
			: TCCleanupThing<t_CPolicy, t_CReturn (t_CClass::*)(t_CThing *) const>
		{
		};
	}

	// The two words every guard shares, and the one constructor that arms them.
	class COnScopeExitBase
	{
	public:
		COnScopeExitBase(COnScopeExitBase const &) = delete;
		COnScopeExitBase &operator=(COnScopeExitBase const &) = delete;

		// Disarms the guard: the clean-up will not run.
		void f_Release() noexcept { m_bArmed = 0; }
		[[nodiscard]] bool f_IsArmed() const noexcept { return m_bArmed != 0; }

	protected:
		explicit COnScopeExitBase(void const volatile *_pThing) noexcept
			: m_pThing(const_cast<void *>(_pThing))
		{
		}
		~COnScopeExitBase() = default;

		void *m_pThing;
		int32_t m_bArmed = 1;
	};

	template <typename t_CCleanup>
	class TCOnScopeExit : public COnScopeExitBase
	{
		using CTraits = NPrivate::TCCleanupThing<t_CCleanup, decltype(&t_CCleanup::operator())>;

	public:
		using CThing = typename CTraits::CType;

		explicit TCOnScopeExit(CThing *_pThing) noexcept
			: COnScopeExitBase(_pThing)
		{
		}
		~TCOnScopeExit()
		{
			if (m_bArmed)
				fp_Run();
		}

	private:
		void fp_Run() noexcept
		{
			m_bArmed = 0;
			if constexpr (CTraits::mc_bClosure)
				(*static_cast<CThing *>(m_pThing))();
			else
				t_CCleanup()(static_cast<CThing *>(m_pThing));
		}
	};

	template <typename t_CClosure>
	TCOnScopeExit(t_CClosure *) -> TCOnScopeExit<t_CClosure>;
}
