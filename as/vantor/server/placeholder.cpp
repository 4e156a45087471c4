// Placeholder until the receiver sources arrive.
