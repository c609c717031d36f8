#pragma once

// Every JSON form the frontend receives: the error object and the views of the
// command families.

#include <larkspine/mail/desktop/wire/accounts.hpp>
#include <larkspine/mail/desktop/wire/applock.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/desktop/wire/error.hpp>
#include <larkspine/mail/desktop/wire/messages.hpp>
#include <larkspine/mail/desktop/wire/pgp.hpp>
