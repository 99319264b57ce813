class SQLDatabaseToolkit:
    pass
