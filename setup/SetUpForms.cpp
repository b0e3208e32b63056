/*
 * Defines the shared dialog pointers, null until the dialogs are constructed.
 */
#include "setup/SetUpForms.h"

TEmailSetUpForm* EmailSetUpForm = nullptr;
TFileFilterSetUpForm* FileFilterSetUpForm = nullptr;
TSMTPRelayServerSetUpForm* SMTPRelayServerSetUpForm = nullptr;
