// Nothing of its own: it gives gw_beast a source compiled with the
// precompiled header, which the networked libraries reuse. beast_impl.cpp is
// compiled at -O3 and so cannot use it.
