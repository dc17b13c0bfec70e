"""The parts of the resolver worker (qinglan_resolver.py runs it), a module for each job. Importing
any of them changes nothing in the interpreter: main() installs what the worker needs."""
