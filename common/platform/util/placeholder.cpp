// Placeholder until the base runtime sources arrive.
