"""Quick start: import the engine module and show what it is built from."""
import _ziraduzuz as m

print(m.__doc__)
print("host version:", m.__host_version__)
