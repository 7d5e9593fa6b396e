// The table of loaded databases: a name is registered while a command holds the database
// it names in memory, so a second user of the same name is refused.
#pragma once

namespace ost {

// Registers name; -50 "action already defined" when it is already registered, -42 when the
// table is full, else 0.
int register_database(const char* name);
void unregister_database(const char* name);
bool database_registered(const char* name);

}  // namespace ost
