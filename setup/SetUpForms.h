#pragma once

class TEmailSetUpForm;
class TFileFilterSetUpForm;
class TSMTPRelayServerSetUpForm;

// The three set-up dialogs, created once at program start and alive until the
// process ends. Each constructor enters its dialog here and its destructor
// removes it, so whoever creates them needs no further wiring; the set-up
// dialog finds the other two through these pointers (nullptr when not created).
extern TEmailSetUpForm* EmailSetUpForm;
extern TFileFilterSetUpForm* FileFilterSetUpForm;
extern TSMTPRelayServerSetUpForm* SMTPRelayServerSetUpForm;
