import enum
import os


class AgentType(str, enum.Enum):
    if os.environ.get("FAKE_LANGCHAIN_FAULT") != "no-zero-shot":
        ZERO_SHOT_REACT_DESCRIPTION = "zero-shot-react-description"
    CHAT_ZERO_SHOT_REACT_DESCRIPTION = "chat-zero-shot-react-description"
