class SQLDatabase:
    @classmethod
    def from_uri(cls, uri):
        return cls()
